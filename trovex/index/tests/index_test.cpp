#include "trovex/index/index.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/index_tree.h"

namespace trovex {
namespace {

using testing::addPaths;
using testing::TreePath;

TEST(IndexTest, PathsOfRootsAndChildren) {
  Index index;
  EntryId fsRoot = index.addRoot("/");
  EntryId etc = index.addEntry(fsRoot, "etc", true);
  EntryId passwd = index.addEntry(etc, "passwd", false);
  // Doubled and trailing slashes are dropped, so this root is stored as "/srv/data" and its name
  // is the last component, "data".
  EntryId other = index.addRoot("/srv//data/");
  // Names are plain bytes: the space, the newline and 0xff, which is not valid UTF-8, must all
  // come back unchanged.
  EntryId file = index.addEntry(other, "x y\n\xff", false);
  EXPECT_EQ(index.pathOf(fsRoot), "/");
  EXPECT_EQ(index.pathOf(passwd), "/etc/passwd");
  EXPECT_EQ(index.pathOf(other), "/srv/data");
  EXPECT_EQ(index.nameOf(other), "data");
  EXPECT_EQ(index.nameOf(fsRoot), "/");
  EXPECT_EQ(index.pathOf(file), "/srv/data/x y\n\xff");
  EXPECT_EQ(index.parentOf(fsRoot), kNoEntry);
  EXPECT_EQ(index.parentOf(passwd), etc);
  EXPECT_TRUE(index.isDirectory(etc));
  EXPECT_FALSE(index.isDirectory(passwd));

  // The longest matching root wins, so /srv/data is not looked up below "/".
  EXPECT_EQ(index.findPath("/srv/data/x y\n\xff"), file);
  EXPECT_EQ(index.findPath("/srv/data"), other);
  EXPECT_EQ(index.findPath("/srv/data/"), other);
  EXPECT_EQ(index.findPath("/etc//passwd"), passwd);
  EXPECT_EQ(index.findPath("/"), fsRoot);
  EXPECT_EQ(index.findPath("/etc/shadow"), kNoEntry);
  // "/srv" is only the front part of a root's path and no entry of its own, so it is not found
  // below "/" either.
  EXPECT_EQ(index.findPath("/srv"), kNoEntry);
  EXPECT_EQ(index.findPath("etc"), kNoEntry);
  EXPECT_EQ(index.findChild(etc, "passwd"), passwd);
  EXPECT_EQ(index.findChild(etc, "passw"), kNoEntry);
  // Two roots, etc, passwd and the oddly named file.
  EXPECT_EQ(index.liveCount(), 5u);
  EXPECT_EQ(index.roots(), (std::vector<EntryId>{fsRoot, other}));
}

TEST(IndexTest, RejectsBadNamesAndParents) {
  Index index;
  EntryId root = index.addRoot("/r");
  EntryId file = index.addEntry(root, "f", false);
  // The last name needs its explicit length of 3: a view made from the literal alone would stop at
  // the NUL and be "a", which is a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)})
    EXPECT_THROW(index.addEntry(root, bad, false), std::invalid_argument) << bad;
  // A parent must be a live directory: a file, an id that was never handed out and, further down,
  // a removed root are all refused.
  EXPECT_THROW(index.addEntry(file, "child", false), std::invalid_argument);
  EXPECT_THROW(index.addEntry(12345, "child", false), std::invalid_argument);
  EXPECT_THROW(index.addRoot("relative/path"), std::invalid_argument);
  index.removeEntry(root);
  EXPECT_THROW(index.addEntry(root, "late", false), std::invalid_argument);
}

TEST(IndexTest, AddingAnExistingNameKeepsOrReplacesIt) {
  Index index;
  EntryId root = index.addRoot("/r");
  EntryId dir = index.addEntry(root, "n", true);
  EntryId inner = index.addEntry(dir, "inner", false);
  // Same name and same kind: the call hands back the existing id, and what is below it stays.
  EXPECT_EQ(index.addEntry(root, "n", true), dir);
  EXPECT_EQ(index.addRoot("/r/"), root);
  // Same name, other kind: the old entry and its subtree go.
  EntryId file = index.addEntry(root, "n", false);
  EXPECT_NE(file, dir);
  EXPECT_FALSE(index.isLive(dir));
  EXPECT_FALSE(index.isLive(inner));
  EXPECT_EQ(index.findPath("/r/n"), file);
  // The root and the new file; the replaced directory and its inner file no longer count.
  EXPECT_EQ(index.liveCount(), 2u);
}

TEST(IndexTest, RemovedEntriesStillRenderAndTheirSubtreeGoes) {
  Index index;
  // Built in tree order, then a subtree appended out of order, so removal
  // covers both the ordered run and the appended entries.
  auto ids = addPaths(index, {{"/r", true},
                              {"/r/a", true},
                              {"/r/a/x", false},
                              {"/r/a/y", true},
                              {"/r/a/y/z", false},
                              {"/r/b", false}});
  EXPECT_EQ(index.orderedEnd(), 6u);
  EntryId late = index.addEntry(ids[1], "late", true);  // "/r/a/late" sorts before /r/b: appended
  EntryId lateChild = index.addEntry(late, "c", false);
  EXPECT_EQ(index.orderedEnd(), 6u);
  // Taken after the late additions, so that a difference below can only come from the removal.
  uint64_t before = index.generation();

  index.removeEntry(ids[1]);
  EXPECT_NE(index.generation(), before);
  for (EntryId gone : {ids[1], ids[2], ids[3], ids[4], late, lateChild}) EXPECT_FALSE(index.isLive(gone));
  EXPECT_TRUE(index.isLive(ids[5]));
  // Eight entries were added and six went with /r/a, which leaves /r and /r/b.
  EXPECT_EQ(index.liveCount(), 2u);
  EXPECT_EQ(index.removedCount(), 6u);
  // A removed entry keeps its name and its link to the parent, so its path can still be put
  // together although findPath no longer reaches it.
  EXPECT_EQ(index.pathOf(ids[4]), "/r/a/y/z");
  EXPECT_EQ(index.pathOf(lateChild), "/r/a/late/c");
  EXPECT_EQ(index.nameOf(ids[3]), "y");
  EXPECT_EQ(index.findPath("/r/a"), kNoEntry);
  EXPECT_EQ(index.findPath("/r/a/x"), kNoEntry);
  EXPECT_EQ(index.findPath("/r/b"), ids[5]);

  // A new entry of the old name gets a new id; the old one keeps its path.
  EntryId again = index.addEntry(ids[0], "a", false);
  EXPECT_NE(again, ids[1]);
  EXPECT_EQ(index.findPath("/r/a"), again);
  EXPECT_EQ(index.pathOf(ids[1]), "/r/a");
  uint64_t g = index.generation();
  index.removeEntry(ids[1]);  // already removed: nothing changes
  EXPECT_EQ(index.generation(), g);
}

TEST(IndexTest, OrderedRegionGrowsOnlyWhileEntriesComeInTreeOrder) {
  Index index;
  auto ids = addPaths(index, {{"/r", true}, {"/r/B", true}, {"/r/B/x", false}, {"/r/a", false}});
  EXPECT_EQ(index.orderedEnd(), 4u);  // 'B' (0x42) sorts before 'a' (0x61)
  // The end is exclusive: /r/B and /r/B/x have ids 1 and 2, so the subtree ends at 3.
  EXPECT_EQ(index.orderedSubtreeEnd(ids[1]), 3u);
  EXPECT_EQ(index.orderedSubtreeEnd(ids[0]), 4u);
  index.addEntry(ids[0], "A", false);  // before "B": out of order
  EXPECT_EQ(index.orderedEnd(), 4u);
  index.addEntry(ids[0], "zz", false);  // would be in order, but something is appended already
  EXPECT_EQ(index.orderedEnd(), 4u);
}

TEST(IndexTest, TreeOrderComparesComponentsBytewise) {
  Index index;
  // The roots are added in reverse, so the results below cannot come from comparing ids.
  auto ids = addPaths(index, {{"/a-c", true}, {"/a", true}, {"/a/b", true}, {"/a/b/c", false}, {"/a/ba", false}});
  auto less = [&](EntryId x, EntryId y) { return index.compareTreeOrder(x, y) < 0; };
  // "/a/b" before "/a-c" although '-' < '/' as bytes: components are compared.
  EXPECT_TRUE(less(ids[2], ids[0]));
  EXPECT_TRUE(less(ids[1], ids[0]));
  EXPECT_TRUE(less(ids[1], ids[2]));  // a directory before its contents
  EXPECT_TRUE(less(ids[3], ids[4]));  // /a/b/c before /a/ba
  EXPECT_EQ(index.compareTreeOrder(ids[3], ids[3]), 0);
  EXPECT_EQ(index.roots(), (std::vector<EntryId>{ids[1], ids[0]}));
}

TEST(IndexTest, CompactedKeepsLivePathsInTreeOrder) {
  Index index;
  // Roots and siblings are out of order on purpose: /q comes after /r, and z before a. Of the
  // eight entries, /r/m and /r/m/k are removed below, which leaves six to copy.
  auto ids = addPaths(index, {{"/r", true}, {"/r/m", true}, {"/r/m/k", false}, {"/q", true}, {"/r/c", true},
                              {"/r/c/z", false}, {"/r/c/a", false}, {"/r/x", false}});
  // The time must follow the directory to its new id: /r/c is 4 here and 2 in the compacted copy.
  index.setDirectoryChangeTime(ids[4], 123456789012345);
  index.removeEntry(ids[1]);
  Index c = index.compacted();
  EXPECT_EQ(c.liveCount(), index.liveCount());
  EXPECT_EQ(c.removedCount(), 0u);
  EXPECT_EQ(c.orderedEnd(), c.size());
  std::vector<std::string> paths;
  // The copy has no removed entries, so counting up through its ids visits the live paths in tree
  // order.
  for (EntryId e = 0; e < c.size(); ++e) paths.push_back(c.pathOf(e));
  EXPECT_EQ(paths, (std::vector<std::string>{"/q", "/r", "/r/c", "/r/c/a", "/r/c/z", "/r/x"}));
  EXPECT_EQ(c.directoryChangeTime(c.findPath("/r/c")), 123456789012345);
  EXPECT_EQ(c.directoryChangeTime(c.findPath("/r")), kNoChangeTime);
  EXPECT_NE(c.generation(), index.generation());
  // The source is untouched.
  EXPECT_EQ(index.pathOf(ids[2]), "/r/m/k");
}

TEST(IndexTest, DirectoryChangeTimesAndMove) {
  Index index;
  auto ids = addPaths(index, {{"/r", true}, {"/r/a", true}, {"/r/b", true}});
  index.setDirectoryChangeTime(ids[2], 7);
  index.setDirectoryChangeTime(ids[0], -5);  // out of id order
  index.setDirectoryChangeTime(ids[2], 9);
  EXPECT_EQ(index.directoryChangeTime(ids[0]), -5);
  EXPECT_EQ(index.directoryChangeTime(ids[1]), kNoChangeTime);
  EXPECT_EQ(index.directoryChangeTime(ids[2]), 9);
  size_t memory = index.memoryUsage();
  EXPECT_GT(memory, 0u);
  // Ids stay valid in the index that was moved to.
  Index moved = std::move(index);
  EXPECT_EQ(moved.directoryChangeTime(ids[2]), 9);
  EXPECT_EQ(moved.findPath("/r/b"), ids[2]);
}

TEST(IndexTest, ManyEntriesKeepLookupsRight) {
  // Enough entries for the lookup table to grow several times, with removals
  // in between (each removal shifts the probe chains).
  Index index;
  EntryId root = index.addRoot("/r");
  std::vector<EntryId> ids;
  // 7919 and 5000 share no factor, so the product modulo 5000 takes each value from 0 to 4999
  // once, in scattered order: 0, 2919, 838 and so on. No name repeats, so each call makes a new
  // entry.
  for (int i = 0; i < 5000; ++i) ids.push_back(index.addEntry(root, std::string("n").append(std::to_string(i * 7919 % 5000)), false));
  for (int i = 0; i < 5000; i += 3) index.removeEntry(ids[static_cast<size_t>(i)]);
  for (int i = 0; i < 5000; ++i) {
    // nameOf still answers for removed entries, which gives the name whose lookup must now fail.
    EntryId found = index.findChild(root, index.nameOf(ids[static_cast<size_t>(i)]));
    EXPECT_EQ(found, i % 3 == 0 ? kNoEntry : ids[static_cast<size_t>(i)]) << i;
  }
  // The removal loop visits 0, 3, up to 4998, which is 1667 entries; with the root, 3334 remain.
  EXPECT_EQ(index.liveCount(), 1u + 5000 - 1667);
}

TEST(IndexTest, LookupsRightWhateverTheTableWasSizedFor) {
  // The lookup table is sized for its entries, not to a power of two: its
  // probe chains wrap at any size, whether it grew entry by entry, was made
  // for a bulk build up front or rebuilt by a compaction.
  enum class Made { OneByOne, Reserved, Compacted };
  for (size_t count : {1, 2, 11, 12, 13, 100, 1001, 4099}) {
    for (Made made : {Made::OneByOne, Made::Reserved, Made::Compacted}) {
      SCOPED_TRACE(::testing::Message() << count << " entries, made " << static_cast<int>(made));
      Index built;
      if (made == Made::Reserved) built.reserve(count + 1, 8 * count + 8);
      EntryId root = built.addRoot("/r");
      for (size_t i = 0; i < count; ++i) built.addEntry(root, "n" + std::to_string(i), i % 2 == 0);
      Index index = made == Made::Compacted ? built.compacted() : std::move(built);
      root = index.findPath("/r");
      ASSERT_NE(root, kNoEntry);
      for (size_t i = 0; i < count; i += 4) index.removeEntry(index.findChild(root, "n" + std::to_string(i)));
      for (size_t i = 0; i < count; ++i) {
        EntryId found = index.findChild(root, "n" + std::to_string(i));
        if (i % 4 == 0) {
          EXPECT_EQ(found, kNoEntry) << i;
        } else {
          ASSERT_NE(found, kNoEntry) << i;
          EXPECT_EQ(index.nameOf(found), "n" + std::to_string(i));
        }
      }
      EXPECT_EQ(index.findChild(root, "n" + std::to_string(count)), kNoEntry);
      for (size_t i = 0; i < count; i += 4) index.addEntry(root, "n" + std::to_string(i), false);
      for (size_t i = 0; i < count; ++i) EXPECT_NE(index.findChild(root, "n" + std::to_string(i)), kNoEntry) << i;
      EXPECT_EQ(index.liveCount(), count + 1);
    }
  }
}

}  // namespace
}  // namespace trovex
