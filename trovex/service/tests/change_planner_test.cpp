// The change planner, row by row, against an index built from a list of
// paths and a disk held in memory: each row gives the index before, the disk
// as it is now, what was notified (or which directories are listed again),
// and the index expected after the plans are read and applied.
#include "trovex/service/change_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/lexical_path.h"

namespace trovex {
namespace {

constexpr const char* kRoot = "/r";
// The two times differ so that a directory's time tells where it came from: 1 was there before, 42
// was read from the fake disk. Neither may equal kNoChangeTime, which contentsOf takes to mean a
// directory not entered.
constexpr int64_t kIndexedTime = 1;
constexpr int64_t kDiskTime = 42;

// Paths below kRoot: "f" a file, "d/" a directory entered, "@d/" in the
// index: another root at that path (its own entries follow). A mark before
// the last part: in the index, "!d/" is a directory listed but not entered;
// on the disk, "!d/" is a directory that cannot be entered, "?f" an entry
// that cannot be looked at (a directory on the way is shut), "%d/" a
// directory that is gone by the time it is read.
struct EntryText {
  std::string path;
  bool directory = false;
  char mark = 0;
};

// "d/!shut/" loses its final slash, then the mark at position 2, and becomes the directory
// "/r/d/shut" with mark '!'. The slash has to go first, or the last part would be empty and the
// mark missed. With one part, rfind gives npos, and adding 1 wraps to 0.
EntryText parseEntryText(std::string text) {
  EntryText s;
  if (!text.empty() && text.back() == '/') {
    s.directory = true;
    text.pop_back();
  }
  size_t last = text.rfind('/') + 1;  // the mark is on the last part: 0 when there is one part
  if (last < text.size() && (text[last] == '!' || text[last] == '?' || text[last] == '%')) {
    s.mark = text[last];
    text.erase(last, 1);
  }
  s.path = std::string(kRoot) + "/" + text;
  return s;
}

// A parent is looked up in the index built so far, so each list has to name a directory, or an "@"
// root, before what lies in it.
Index indexOf(const std::vector<std::string>& paths) {
  Index index;
  EntryId root = index.addRoot(kRoot);
  index.setDirectoryChangeTime(root, kIndexedTime);
  for (const std::string& text : paths) {
    if (text[0] == '@') {
      index.setDirectoryChangeTime(index.addRoot(parseEntryText(text.substr(1)).path), kIndexedTime);
      continue;
    }
    EntryText s = parseEntryText(text);
    size_t slash = s.path.rfind('/');
    EntryId parent = index.findPath(s.path.substr(0, slash));
    EntryId id = index.addEntry(parent, s.path.substr(slash + 1), s.directory);
    // A '!' directory gets no change time, and this absence is what marks it as not entered.
    if (s.directory && s.mark != '!') index.setDirectoryChangeTime(id, kIndexedTime);
  }
  return index;
}

// Writes the index back in the notation of the rows, so that it can be compared with them
// directly. Entries without a parent, the roots, are skipped. The result is sorted by bytes, so
// expected lists must be too: "d/!shut/" comes before "d/e/".
std::vector<std::string> contentsOf(const Index& index) {
  std::vector<std::string> out;
  for (EntryId e = 0; e < index.size(); ++e) {
    if (!index.isLive(e) || index.parentOf(e) == kNoEntry) continue;
    std::string path = index.pathOf(e).substr(std::string(kRoot).size() + 1);
    if (index.isDirectory(e)) {
      // The mark goes in before the final slash is added, as rfind would otherwise find that slash
      // and put the mark at the end.
      if (index.directoryChangeTime(e) == kNoChangeTime) path.insert(path.rfind('/') + 1, "!");
      path.push_back('/');
    }
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FakeDisk : public DiskView {
 public:
  // index: the index's paths, whose other roots ("@") a subtree read leaves
  // out, as the scanner does.
  explicit FakeDisk(const std::vector<std::string>& paths, bool rootThere = true,
                    const std::vector<std::string>& index = {})
      : rootThere_(rootThere) {
    for (const std::string& text : paths) {
      EntryText s = parseEntryText(text);
      entries_[s.path] = s;
    }
    for (const std::string& text : index)
      if (text[0] == '@') otherRoots_.insert(parseEntryText(text.substr(1)).path);
  }

  int looks = 0;  // kindOf() calls

  // A '%' or '!' directory still answers kDirectory: the first is gone only once readSubtree comes
  // to it, the second only refuses to be listed. The root itself is not among the entries; list()
  // treats it apart.
  Kind kindOf(const std::string& path) override {
    ++looks;
    auto it = entries_.find(path);
    if (it == entries_.end()) return Kind::kMissing;
    if (it->second.mark == '?') return Kind::kUnknown;
    return it->second.directory ? Kind::kDirectory : Kind::kFile;
  }

  DirectoryListing list(const std::string& path, bool) override {
    DirectoryListing listing;
    if (path == kRoot) {
      if (!rootThere_) listing.error = ENOENT;
    } else if (auto it = entries_.find(path); it == entries_.end()) {
      listing.error = ENOENT;
    } else if (!it->second.directory) {
      listing.error = ENOTDIR;
    } else if (it->second.mark == '!' || it->second.mark == '?') {
      listing.error = EACCES;
    }
    if (listing.error != 0) return listing;
    listing.changeTimeNs = kDiskTime;
    for (const auto& [child, entry] : entries_) {
      // Keeps direct children only. For "/r/d", "/r/d/x" passes, while "/r/dxy" fails on the
      // prefix and "/r/d/e/y" on the further slash.
      if (child.size() <= path.size() + 1 || child.compare(0, path.size() + 1, path + "/") != 0 ||
          child.find('/', path.size() + 1) != std::string::npos)
        continue;
      std::string name = child.substr(path.size() + 1);
      // The first number is where the name will start in names, so it is taken before the name is
      // appended. "ab" and "c" start at 0 and 3, the NUL between them counted.
      listing.entries.push_back(
          {static_cast<uint32_t>(listing.names.size()), static_cast<uint32_t>(name.size()), entry.directory});
      listing.names += name;
      listing.names.push_back('\0');
    }
    return listing;
  }

  // Adds the entry and then, by calling itself, all that can be read below it, each parent before
  // its children. What is missing, marked '%' or another root returns kNoEntry with nothing added.
  EntryId readSubtree(Index& scratch, EntryId parent, std::string_view name) override {
    std::string path = scratch.pathOf(parent) + "/" + std::string(name);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.mark == '%' || otherRoots_.count(path)) return kNoEntry;
    EntryId id = scratch.addEntry(parent, name, it->second.directory);
    // A file ends here, and so does a shut directory, which keeps its name but gets no change time
    // and therefore shows as "!d/".
    if (!it->second.directory || it->second.mark == '!') return id;
    scratch.setDirectoryChangeTime(id, kDiskTime);
    DirectoryListing listing = list(path, false);
    for (const DirectoryListing::Entry& e : listing.entries) readSubtree(scratch, id, listing.nameOf(e));
    return id;
  }

 private:
  std::map<std::string, EntryText> entries_;
  bool rootThere_;
  std::set<std::string> otherRoots_;
};

// What the updater does with plans, minus watches.
void carryOut(Index& index, std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& times,
              DiskView& disk) {
  // Grafts are read from the disk into their plans before any plan is applied; applyPlans is not
  // given the disk.
  for (Plan& p : plans)
    if (p.op == Plan::Op::kGraft) readGraft(p, disk);
  applyPlans(index, plans, times);
}

// An empty directory stands for the root itself. appeared says the name was newly made or moved
// in, which makes a known directory be read afresh.
Change change(const std::string& directory, const std::string& name, bool appeared = false) {
  return Change{directory == "" ? kRoot : std::string(kRoot) + "/" + directory, name, appeared};
}

// The number of plans is compared as well as the final contents, so that needless work shows even
// where the index comes out right.
TEST(ChangePlanner, NotifiedChanges) {
  struct Row {
    const char* what;
    std::vector<std::string> before, disk;
    std::vector<Change> changes;
    std::vector<std::string> after;
    size_t plans;
    std::vector<std::string> notTold = {};
  };
  // In "only touched", d/x is on the disk but stays out of the expected index: without appeared, a
  // known directory is not read. Another root shows only through its entries, as in "a/in/x"
  // without "a/in/", because contentsOf skips roots.
  const Row rows[] = {
      {"a file made", {}, {"f"}, {change("", "f", true)}, {"f"}, 1},
      {"a file removed", {"f", "g"}, {"g"}, {change("", "f")}, {"g"}, 1},
      {"a file still there changes nothing", {"f"}, {"f"}, {change("", "f")}, {"f"}, 0},
      {"a directory made is read with all below it",
       {}, {"d/", "d/x", "d/e/", "d/e/y", "d/!shut/", "d/!shut/z"}, {change("", "d", true)},
       {"d/", "d/!shut/", "d/e/", "d/e/y", "d/x"}, 1},
      {"a directory replaced by a file", {"d/", "d/x"}, {"d"}, {change("", "d", true)}, {"d"}, 1},
      {"a file replaced by a directory", {"d"}, {"d/", "d/x"}, {change("", "d", true)}, {"d/", "d/x"}, 1},
      {"a directory known and only touched is not read again", {"d/"}, {"d/", "d/x"}, {change("", "d")}, {"d/"}, 0},
      {"a directory moved in over one of its name is read afresh",
       {"d/", "d/old"}, {"d/", "d/new"}, {change("", "d", true)}, {"d/", "d/new"}, 1},
      {"one look per entry, and appearing wins",
       {"d/", "d/old"}, {"d/", "d/new"}, {change("", "d"), change("", "d", true), change("", "d")}, {"d/", "d/new"}, 1},
      {"changes in a directory not entered are not followed",
       {"!x/"}, {"x/", "x/f"}, {change("x", "f", true)}, {"!x/"}, 0},
      {"changes outside the index are not followed", {}, {"f"}, {Change{"/elsewhere", "f", true}}, {}, 0},
      {"changes in a directory not indexed yet are left to its own reading",
       {}, {"d/", "d/x"}, {change("d", "x", true)}, {}, 0},
      {"an entry that cannot be looked at leaves its directory to be listed again",
       {"d/"}, {"d/", "d/?x"}, {change("d", "x", true)}, {"d/"}, 0, {"/r/d"}},
      {"nothing inside a directory read afresh is planned apart",
       {"a/", "a/b/"}, {"a/", "a/b/", "a/b/c/", "a/f"}, {change("", "a", true), change("a", "b", true), change("a", "f", true)},
       {"a/", "a/b/", "a/b/c/", "a/f"}, 1},
      {"a directory gone before it is read", {"d/", "d/x"}, {"%d/"}, {change("", "d", true)}, {}, 1},
      {"another root inside this one is its own business",
       {"@sub/", "sub/b"}, {"sub/", "sub/b", "sub/new"}, {change("", "sub", true)}, {"sub/b"}, 0},
      {"changes in another root below a directory read afresh are its own",
       {"a/", "@a/in/", "a/in/x"}, {"a/", "a/f", "a/in/", "a/in/x", "a/in/y"},
       {change("", "a", true), change("a/in", "y", true)}, {"a/", "a/f", "a/in/x", "a/in/y"}, 2},
      {"a directory that cannot be entered is kept as a name", {}, {"!d/", "!d/x"}, {change("", "d", true)}, {"!d/"}, 1},
  };
  for (const Row& row : rows) {
    Index index = indexOf(row.before);
    FakeDisk disk(row.disk, true, row.before);
    ChangePlans planned = planChanges(index, row.changes, disk);
    EXPECT_EQ(planned.plans.size(), row.plans) << row.what;
    EXPECT_EQ(planned.notTold, row.notTold) << row.what;
    // Checked before the plans are applied, while the parent ids still refer to the index they
    // were planned against.
    for (const Plan& p : planned.plans) {
      EXPECT_EQ(index.pathOf(p.parent), p.parentPath) << row.what;
      EXPECT_EQ(joinPath(p.parentPath, p.name), p.path) << row.what;
    }
    carryOut(index, planned.plans, {}, disk);
    EXPECT_EQ(contentsOf(index), row.after) << row.what;
  }
}

TEST(ChangePlanner, ManyNotificationsOfOneEntryComeToOneLook) {
  Index index = indexOf({});
  FakeDisk disk({"f"});
  std::vector<Change> burst(1000, change("", "f", true));
  ChangePlans planned = planChanges(index, burst, disk);
  // Looks are counted too, since a single plan could also come out of 1000 looks at the disk.
  EXPECT_EQ(disk.looks, 1);
  EXPECT_EQ(planned.plans.size(), 1u);
}

TEST(ChangePlanner, DirectoriesListedAgain) {
  struct Row {
    const char* what;
    std::vector<std::string> before, disk;
    std::vector<std::string> relist;
    std::vector<std::string> after;
    bool rootThere = true;
    std::vector<std::string> rootsGone = {}, notListed = {};
  };
  // In the first row only "/r" is listed: b turns into a file and loses b/x, c becomes a directory
  // read with c/y, n is added, and d/ stays. A root gone is only reported, so "a" is still
  // expected. A directory that is missing (ENOENT) is not reported at all, while one that will not
  // open (EACCES) goes to notListed; both keep their old contents.
  const Row rows[] = {
      {"additions, removals and changes of kind", {"a", "b/", "b/x", "c", "d/"}, {"a", "b", "c/", "c/y", "d/", "n"},
       {"/r"}, {"a", "b", "c/", "c/y", "d/", "n"}},
      {"only the directories named are listed", {"d/", "d/x"}, {"d/", "d/y", "e"}, {"/r/d"}, {"d/", "d/y"}},
      {"a directory named twice is listed once", {"d/"}, {"d/", "d/y"}, {"/r/d", "/r/d"}, {"d/", "d/y"}},
      {"a directory not entered is not listed", {"!x/"}, {"x/", "x/f"}, {"/r/x"}, {"!x/"}},
      {"another root inside this one is not grafted onto it", {"a", "@sub/", "sub/b"}, {"a", "sub/", "sub/b", "sub/c"},
       {"/r"}, {"a", "sub/b"}},
      {"a root gone", {"a"}, {}, {"/r"}, {"a"}, false, {"/r"}},
      {"a directory gone is left to its parent", {"d/", "d/x"}, {}, {"/r/d"}, {"d/", "d/x"}},
      {"a directory that will not open is tried again later", {"d/", "d/x"}, {"!d/"}, {"/r/d"}, {"d/", "d/x"},
       true, {}, {"/r/d"}},
  };
  for (const Row& row : rows) {
    Index index = indexOf(row.before);
    // The disk is not told of the index's "@" roots here, so it would hand over "sub" if asked.
    // Keeping another root from being grafted is thus left to planRelist.
    FakeDisk disk(row.disk, row.rootThere);
    RelistPlans planned = planRelist(index, row.relist, disk);
    EXPECT_EQ(planned.rootsGone, row.rootsGone) << row.what;
    EXPECT_EQ(planned.notListed, row.notListed) << row.what;
    // The ids are remembered from the planned times and looked up again after the plans are
    // applied, to see that each time reached the index.
    std::set<EntryId> listed;
    for (const auto& [id, time] : planned.changeTimes) {
      EXPECT_EQ(time, kDiskTime) << row.what;
      listed.insert(id);
    }
    carryOut(index, planned.plans, planned.changeTimes, disk);
    EXPECT_EQ(contentsOf(index), row.after) << row.what;
    for (EntryId id : listed) EXPECT_EQ(index.directoryChangeTime(id), kDiskTime) << row.what;
  }
}

}  // namespace
}  // namespace trovex
