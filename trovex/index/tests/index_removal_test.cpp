// removeEntries() against one removeEntry() after another, on trees with an
// ordered part and appended entries below both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "trovex/index/index.h"
#include "trovex/index/index_file.h"

namespace trovex {
namespace {

// The same tree twice: a scanned-like ordered part, then appended
// directories and files below random directories of either part.
void build(Index& index, std::mt19937& rng, std::vector<EntryId>& dirs) {
  EntryId root = index.addRoot("/r");
  dirs = {root};
  for (int i = 0; i < 20; ++i) {
    EntryId d = index.addEntry(root, "d" + std::to_string(10 + i), true);
    dirs.push_back(d);
    for (int j = 0; j < 5; ++j) index.addEntry(d, "f" + std::to_string(j), false);
  }
  for (int i = 0; i < 300; ++i) {
    EntryId parent = dirs[rng() % dirs.size()];
    bool isDir = rng() % 3 == 0;
    EntryId e = index.addEntry(parent, "a" + std::to_string(i), isDir);
    if (isDir) dirs.push_back(e);
  }
}

TEST(IndexRemoval, ManyAtOnceEqualsOneAfterAnother) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rngA(seed), rngB(seed);
    Index a, b;
    std::vector<EntryId> dirsA, dirsB;
    build(a, rngA, dirsA);
    build(b, rngB, dirsB);
    ASSERT_EQ(dirsA, dirsB);
    ASSERT_GT(a.size(), a.orderedEnd()) << "appended entries exist";
    // Directories of both parts, files, an id twice, a child after its parent.
    std::mt19937 pick(seed * 7919);
    std::vector<EntryId> ids;
    for (int k = 0; k < 12; ++k) ids.push_back(static_cast<EntryId>(pick() % a.size()));
    ids.push_back(ids.front());
    for (EntryId id : ids) a.removeEntry(id);
    b.removeEntries(ids);
    ASSERT_EQ(a.liveCount(), b.liveCount()) << "seed " << seed;
    for (EntryId e = 0; e < a.size(); ++e) {
      ASSERT_EQ(a.isLive(e), b.isLive(e)) << "seed " << seed << " id " << e << " " << a.pathOf(e);
      if (a.isLive(e)) EXPECT_EQ(b.findPath(b.pathOf(e)), e);
      else EXPECT_EQ(b.findPath(b.pathOf(e)), kNoEntry);
    }
  }
}

TEST(IndexRemoval, RemovedEntriesStillRenderAndNamesCanComeBack) {
  Index index;
  EntryId root = index.addRoot("/r");
  EntryId d = index.addEntry(root, "d", true);
  EntryId f = index.addEntry(d, "f", false);
  EntryId late = index.addEntry(root, "late", true);
  EntryId inner = index.addEntry(late, "inner", false);
  uint64_t before = index.generation();
  index.removeEntries({d, late, kNoEntry - 1});
  EXPECT_NE(index.generation(), before);
  EXPECT_EQ(index.liveCount(), 1u);
  EXPECT_EQ(index.pathOf(f), "/r/d/f");
  EXPECT_EQ(index.pathOf(inner), "/r/late/inner");
  EntryId again = index.addEntry(root, "d", true);
  EXPECT_NE(again, d);
  EXPECT_EQ(index.findPath("/r/d"), again);
  index.removeEntries({});
  EXPECT_EQ(index.liveCount(), 2u);
}

// A namesake added again right after the subtree of its removed self is not
// in tree order: the ordered region must not hold one path twice (an index
// file holding that would be refused as damaged).
TEST(IndexRemoval, ANamesakeAfterItsRemovedSelfIsAppended) {
  struct Row {
    const char* what;
    bool directory;
    bool withChild;
  };
  const Row rows[] = {{"a file", false, false}, {"an empty directory", true, false},
                      {"a directory after its removed child", true, true}};
  for (const Row& row : rows) {
    Index index;
    EntryId root = index.addRoot("/r");
    EntryId x = index.addEntry(root, "x", row.directory);
    if (row.withChild) index.addEntry(x, "c", false);
    EntryId ordered = index.orderedEnd();
    index.removeEntry(x);
    EntryId again = index.addEntry(root, "x", row.directory);
    EXPECT_EQ(index.orderedEnd(), ordered) << row.what;
    EXPECT_EQ(index.findPath("/r/x"), again) << row.what;
    char path[] = "/tmp/index-removal-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    saveIndex(index, path);
    std::string why;
    std::optional<Index> back = loadIndex(path, why);
    ::unlink(path);
    ASSERT_TRUE(back) << row.what << ": " << why;
    EXPECT_EQ(back->findPath("/r/x"), again) << row.what;
  }
}

}  // namespace
}  // namespace trovex
