// Unit tests of the pieces of live updates: the notification sources and
// their watch tables, directory listings, the index file's place and its
// atomic replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "trovex/index/index_file.h"
#include "trovex/service/directory_listing.h"
#include "trovex/service/fanotify_source.h"
#include "trovex/service/index_store.h"
#include "trovex/service/inotify_source.h"
#include "trovex/service/logger.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void touch(const std::string& path) { std::ofstream(path).put('x'); }

// Reads notifications until one names `name` or a second has passed.
std::vector<Change> changesUntil(ChangeSource& source, const std::string& name) {
  std::vector<Change> all;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    ChangeBatch batch;
    source.readEvents(batch);
    for (Change& c : batch.changes) {
      all.push_back(c);
      if (c.name == name) return all;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

bool reported(const std::vector<Change>& changes, const std::string& dir, const std::string& name) {
  for (const Change& c : changes)
    if (c.directory == dir && c.name == name) return true;
  return false;
}

TEST(IsAtOrBelow, ComponentsNotPrefixes) {
  struct Row {
    const char* path;
    const char* root;
    bool below;
  };
  const Row rows[] = {{"/a", "/a", true},     {"/a/b", "/a", true}, {"/ab", "/a", false}, {"/a b/c", "/a", false},
                      {"/anything", "/", true}, {"/", "/a", false}, {"/a", "/a/b", false}};
  for (const Row& r : rows) EXPECT_EQ(isAtOrBelow(r.path, r.root), r.below) << r.path << " below " << r.root;
}

TEST(InotifySource, ForgettingATreeLeavesItsNeighbours) {
  TempDir t;
  // "a b" and "a-c" sort between "a" and "a/": a forgotten range must not take them.
  for (const char* d : {"a", "a/x", "a/x/y", "a b", "a-c", "ab"}) fs::create_directories(t / d);
  InotifySource source(0);
  std::string why;
  for (const char* d : {"a", "a/x", "a/x/y", "a b", "a-c", "ab"})
    ASSERT_EQ(source.watch(t / d, false, why), WatchResult::kOk) << d;
  EXPECT_EQ(source.watchedDirectories(), 6u);
  source.forgetTree(t / "a");
  EXPECT_EQ(source.watchedDirectories(), 3u);
  source.settle();
  touch(t / "a b/kept");
  touch(t / "a/x/forgotten");
  auto changes = changesUntil(source, "kept");
  EXPECT_TRUE(reported(changes, t / "a b", "kept"));
  EXPECT_FALSE(reported(changes, t / "a/x", "forgotten"));
}

TEST(InotifySource, AMovedDirectoryKeepsItsWatchUnderTheNewPath) {
  TempDir t;
  fs::create_directories(t / "old/sub");
  InotifySource source(0);
  std::string why;
  ASSERT_EQ(source.watch(t / "old", false, why), WatchResult::kOk);
  ASSERT_EQ(source.watch(t / "old/sub", false, why), WatchResult::kOk);
  fs::rename(t / "old", t / "new");
  // What the updater does for a move: forget the old place, watch the new
  // one, then end what was not found again.
  source.forgetTree(t / "old");
  ASSERT_EQ(source.watch(t / "new", false, why), WatchResult::kOk);
  source.settle();
  EXPECT_EQ(source.watchedDirectories(), 1u);
  touch(t / "new/file");
  touch(t / "new/sub/untracked");
  auto changes = changesUntil(source, "file");
  EXPECT_TRUE(reported(changes, t / "new", "file"));
  EXPECT_FALSE(reported(changes, t / "new/sub", "untracked"));
  EXPECT_FALSE(reported(changes, t / "old/sub", "untracked"));
}

TEST(InotifySource, CreatedEntriesAppearAndWatchErrorsAreTold) {
  TempDir t;
  fs::create_directories(t / "d");
  touch(t / "plain");
  fs::create_directory_symlink(t / "d", t / "link");
  InotifySource source(2);
  std::string why;
  ASSERT_EQ(source.watch(t / "d", false, why), WatchResult::kOk);
  EXPECT_EQ(source.watch(t / "plain", false, why), WatchResult::kGone);
  EXPECT_EQ(source.watch(t / "missing", false, why), WatchResult::kGone);
  EXPECT_EQ(source.watch(t / "link", false, why), WatchResult::kGone) << "a link is not followed below a root";
  EXPECT_EQ(source.watch(t / "d", false, why), WatchResult::kOk) << "the same directory again costs no watch";
  ASSERT_EQ(source.watch(t.path(), false, why), WatchResult::kOk);
  fs::create_directories(t / "e");
  EXPECT_EQ(source.watch(t / "e", false, why), WatchResult::kLimit);
  EXPECT_NE(why.find("limit"), std::string::npos);

  fs::create_directory(t / "d/made");
  fs::rename(t / "plain", t / "d/moved-in");
  fs::remove(t / "d/made");
  touch(t / "d/last");
  auto changes = changesUntil(source, "last");
  EXPECT_TRUE(reported(changes, t.path(), "e"));
  EXPECT_TRUE(reported(changes, t / "d", "made"));
  EXPECT_TRUE(reported(changes, t / "d", "moved-in"));
  EXPECT_TRUE(reported(changes, t.path(), "plain"));
  // Created or moved in, or gone: in that order for "made".
  std::vector<bool> made, plain;
  for (const Change& c : changes) {
    if (c.name == "made") made.push_back(c.appeared);
    if (c.name == "plain") plain.push_back(c.appeared);
  }
  EXPECT_EQ(made, (std::vector<bool>{true, false}));
  EXPECT_EQ(plain, (std::vector<bool>{false}));
}

// A fanotify source over one root, or nothing where fanotify is refused
// (`why` then says why).
std::unique_ptr<FanotifySource> fanotifyOver(const std::string& root, Logger& log, std::string& why) {
  try {
    return std::make_unique<FanotifySource>(IndexScope{.roots = {root}}, log);
  } catch (const std::system_error& e) {
    why = e.what();
    return nullptr;
  }
}

TEST(FanotifySource, ReportsChangesBelowTheRootsOnly) {
  TempDir t;
  fs::create_directories(t / "root/d");
  fs::create_directories(t / "beside");
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  touch(t / "beside/foreign");
  touch(t / "root/d/ours");
  fs::create_directory(t / "root/d/sub");
  auto changes = changesUntil(*source, "sub");
  EXPECT_TRUE(reported(changes, t / "root/d", "ours"));
  EXPECT_TRUE(reported(changes, t / "root/d", "sub"));
  EXPECT_FALSE(reported(changes, t / "beside", "foreign"));
  // Moves dir to `to` once the notifications of what came before are read,
  // then makes a file in it: the changes that report that file.
  auto movedThenFilled = [&](const std::string& dir, const std::string& to, const std::string& file) {
    fs::rename(dir, to);
    changesUntil(*source, fs::path(to).filename());
    touch(fs::path(to) / file);
    return changesUntil(*source, file);
  };
  // A directory met beside the root, then moved into it, is ours from then
  // on.
  fs::create_directories(t / "beside/mover");
  touch(t / "beside/mover/early");
  touch(t / "root/d/marker");
  changes = changesUntil(*source, "marker");
  EXPECT_FALSE(reported(changes, t / "beside/mover", "early"));
  changes = movedThenFilled(t / "beside/mover", t / "root/mover", "late");
  EXPECT_TRUE(reported(changes, t / "root/mover", "late"));
  // One met below the root, moved within it and never told about: changes
  // in it are reported where it is now, whatever was seen of it before.
  fs::create_directories(t / "root/first");
  touch(t / "root/first/seen");
  changes = changesUntil(*source, "seen");
  EXPECT_TRUE(reported(changes, t / "root/first", "seen"));
  changes = movedThenFilled(t / "root/first", t / "root/second", "after");
  EXPECT_TRUE(reported(changes, t / "root/second", "after"));
  EXPECT_FALSE(reported(changes, t / "root/first", "after"));
}

TEST(DirectoryListing, KindsTimeAndErrors) {
  TempDir t;
  fs::create_directories(t / "d/sub");
  touch(t / "d/file");
  fs::create_directory_symlink(t / "d/sub", t / "d/link");
  fs::create_directory_symlink(t / "d", t / "to-d");
  DirectoryListing l = listDirectory(t / "d", false);
  ASSERT_EQ(l.error, 0);
  std::map<std::string, bool> got;
  for (const auto& e : l.entries) got[std::string(l.nameOf(e))] = e.isDirectory;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"file", false}, {"link", false}, {"sub", true}}));
  int64_t m = 0;
  ASSERT_TRUE(directoryChangeTime(t / "d", false, m));
  EXPECT_EQ(m, l.changeTimeNs);
  EXPECT_EQ(listDirectory(t / "missing", false).error, ENOENT);
  EXPECT_NE(listDirectory(t / "to-d", false).error, 0) << "a link is not followed unless asked";
  EXPECT_EQ(listDirectory(t / "to-d", true).error, 0);
  EXPECT_FALSE(directoryChangeTime(t / "d/file", false, m));
  EXPECT_FALSE(directoryChangeTime(t / "to-d", false, m));
}

TEST(FanotifySource, FollowsAFileSystemMountedBelowARootOnceTheRootsAreWatchedAgain) {
  TempDir t;
  fs::create_directories(t / "root/plain");
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  if (::mount("none", (t / "root/plain").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{t / "root/plain"};
  std::string why;
  source->watch(t / "root", true, why);  // as after the full scan that read the new file system
  touch(t / "root/plain/live");
  EXPECT_TRUE(reported(changesUntil(*source, "live"), t / "root/plain", "live"));
}

TEST(FanotifySource, ForgetsFileSystemsUnmountedBelowARoot) {
  TempDir t;
  fs::create_directories(t / "root/plain");
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  const size_t before = source->fileSystems();
  std::string why;
  // A tmpfs has a new id at each mount.
  for (int round = 0; round < 3; ++round) {
    if (::mount("none", (t / "root/plain").c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    source->watch(t / "root", true, why);
    EXPECT_EQ(source->fileSystems(), before + 1) << "round " << round;
    ASSERT_EQ(::umount2((t / "root/plain").c_str(), MNT_DETACH), 0);
    source->watch(t / "root", true, why);
    EXPECT_EQ(source->fileSystems(), before) << "round " << round;
  }
  // What stays is followed as before.
  touch(t / "root/plain/after");
  EXPECT_TRUE(reported(changesUntil(*source, "after"), t / "root/plain", "after"));
}

// A mount for the length of a test: of `what` at `at` (a bind when type is
// null), or `why` it cannot be made here.
class ScopedMount {
 public:
  ScopedMount(const std::string& what, const std::string& at, const char* type, const char* size = "size=1m")
      : at_(at) {
    if (::mount(what.c_str(), at.c_str(), type, type ? 0 : MS_BIND, type ? size : nullptr) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~ScopedMount() { unmount(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  explicit operator bool() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// The directories reported for `name`: every change of the batch that has
// the first one (a directory seen at several paths is reported once per
// path, together).
std::set<std::string> directoriesReporting(ChangeSource& source, const std::string& name) {
  std::set<std::string> dirs;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (dirs.empty() && std::chrono::steady_clock::now() < end) {
    ChangeBatch batch;
    source.readEvents(batch);
    for (const Change& c : batch.changes)
      if (c.name == name) dirs.insert(c.directory);
    if (dirs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return dirs;
}

// A file made in each row's directory (below t) is reported in exactly the
// row's directories; the files are named prefix1, prefix2, ...
struct ReportRow {
  const char* madeIn;
  std::set<std::string> reportedIn;
};
void expectReportedIn(ChangeSource& source, const TempDir& t, const std::string& prefix,
                      std::initializer_list<ReportRow> rows) {
  int n = 0;
  for (const ReportRow& r : rows) {
    std::string name = prefix + std::to_string(++n);
    touch(t / r.madeIn + "/" + name);
    std::set<std::string> expected;
    for (const std::string& d : r.reportedIn) expected.insert(t / d);
    EXPECT_EQ(directoriesReporting(source, name), expected) << "made in " << r.madeIn;
  }
}

TEST(FanotifySource, ReportsChangesInABindMountedDirectoryAtEveryPathBelowTheRoot) {
  TempDir t;
  for (const char* d : {"outside/sub", "root/inside/sub", "root/bind-out", "root/bind-in"})
    fs::create_directories(t / d);
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  ScopedMount out(t / "outside", t / "root/bind-out", nullptr);
  if (!out) GTEST_SKIP() << "cannot bind-mount here: " << out.why();
  ScopedMount in(t / "root/inside", t / "root/bind-in", nullptr);
  if (!in) GTEST_SKIP() << "cannot bind-mount here: " << in.why();
  std::string why;
  source->watch(t / "root", true, why);  // as after the full scan that read them
  expectReportedIn(*source, t, "file",
                   {
                       {"outside/sub", {"root/bind-out/sub"}},
                       {"root/bind-out/sub", {"root/bind-out/sub"}},
                       {"outside", {"root/bind-out"}},
                       {"root/inside/sub", {"root/inside/sub", "root/bind-in/sub"}},
                       {"root/bind-in/sub", {"root/inside/sub", "root/bind-in/sub"}},
                   });
  // Unmounted, then the roots watched again: the bind path is gone.
  out.unmount();
  source->watch(t / "root", true, why);
  touch(t / "outside/sub/after");
  touch(t / "root/inside/marker");
  auto changes = changesUntil(*source, "marker");
  EXPECT_FALSE(reported(changes, t / "root/bind-out/sub", "after"));
}

TEST(InotifySource, ARootReachedThroughALinkKeepsItsPathWhenAnotherRootHoldsItsDirectory) {
  // Roots "data" and "link" (-> data/x): data/x is indexed at both paths.
  TempDir t;
  fs::create_directories(t / "data/x");
  fs::create_directory_symlink(t / "data/x", t / "link");
  InotifySource source(0);
  std::string why;
  const std::set<std::string> both{t / "link", t / "data/x"};
  int n = 0;
  // Each root watched again after the other's directories, as after each full scan.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(source.watch(t / "link", true, why), WatchResult::kOk);
    ASSERT_EQ(source.watch(t / "data", true, why), WatchResult::kOk);
    ASSERT_EQ(source.watch(t / "data/x", false, why), WatchResult::kOk);
    std::string name = "made" + std::to_string(++n);
    touch(t / "data/x/" + name);
    EXPECT_EQ(directoriesReporting(source, name), both) << "round " << round;
  }
}

TEST(InotifySource, ABindMountUndoneIsNoLongerReportedOnceItsDirectoriesAreWatchedAgain) {
  TempDir t;
  for (const char* d : {"root/source/sub", "root/view"}) fs::create_directories(t / d);
  ScopedMount view(t / "root/source", t / "root/view", nullptr);
  if (!view) GTEST_SKIP() << "cannot bind-mount here: " << view.why();
  InotifySource source(0);
  std::string why;
  for (const char* d : {"root", "root/source", "root/source/sub", "root/view", "root/view/sub"})
    ASSERT_EQ(source.watch(t / d, false, why), WatchResult::kOk) << d;
  touch(t / "root/source/sub/before");
  ASSERT_EQ(directoriesReporting(source, "before"), (std::set<std::string>{t / "root/source/sub", t / "root/view/sub"}));
  view.unmount();
  // The full scan that follows reads every directory there is and watches it.
  for (const char* d : {"root", "root/source", "root/source/sub", "root/view"})
    ASSERT_EQ(source.watch(t / d, false, why), WatchResult::kOk) << d;
  source.settle();
  touch(t / "root/source/sub/after");
  EXPECT_EQ(directoriesReporting(source, "after"), std::set<std::string>{t / "root/source/sub"});
  touch(t / "root/source/also");
  EXPECT_EQ(directoriesReporting(source, "also"), std::set<std::string>{t / "root/source"});
}

TEST(FanotifySource, RemembersADirectoryOutsideEveryVisiblePartAsForeign) {
  // Only part of a file system is mounted (bound below the root); changes
  // elsewhere in it are still marked, and are looked up once, not each time.
  TempDir t;
  for (const char* d : {"root", "whole"}) fs::create_directories(t / d);
  ScopedMount root("none", t / "root", "tmpfs");  // nothing else changes here
  if (!root) GTEST_SKIP() << "cannot mount a file system here: " << root.why();
  ScopedMount whole("none", t / "whole", "tmpfs");
  if (!whole) GTEST_SKIP() << "cannot mount a file system here: " << whole.why();
  for (const char* d : {"root/view", "whole/part", "whole/elsewhere"}) fs::create_directories(t / d);
  ScopedMount view(t / "whole/part", t / "root/view", nullptr);
  if (!view) GTEST_SKIP() << "cannot bind-mount here: " << view.why();
  UniqueFd elsewhere(::open((t / "whole/elsewhere").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(elsewhere);
  whole.unmount();
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  for (const char* f : {"one", "two", "three"})
    UniqueFd(::openat(elsewhere.get(), f, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  touch(t / "root/view/marker");
  EXPECT_EQ(directoriesReporting(*source, "marker"), std::set<std::string>{t / "root/view"});
  EXPECT_EQ(source->foreignDirectories(), 1u);
}

TEST(FanotifySource, FollowsABindMountAcrossRenamesOfItsSourceAndOfItsPlace) {
  // A rename moves where a mount's directory is in its file system, or
  // where the mount point is, at once and unannounced.
  struct Row {
    const char* renamed;
    const char* to;
    const char* madeIn;
    std::set<std::string> reportedIn;
  };
  const Row rows[] = {
      {"root/source", "root/source2", "root/source2/sub", {"root/source2/sub", "root/holder/view/sub"}},
      {"root/holder", "root/holder2", "root/source/sub", {"root/source/sub", "root/holder2/view/sub"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    TempDir t;
    for (const char* d : {"root/source/sub", "root/holder/view"}) fs::create_directories(t / d);
    Logger log;
    std::string refused;
    std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
    if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
    ScopedMount view(t / "root/source", t / "root/holder/view", nullptr);
    if (!view) GTEST_SKIP() << "cannot bind-mount here: " << view.why();
    std::string why;
    source->watch(t / "root", true, why);  // as after the full scan that read it
    std::string before = "before" + std::to_string(++n);
    touch(t / "root/source/sub/" + before);
    ASSERT_EQ(directoriesReporting(*source, before).size(), 2u) << r.renamed;
    fs::rename(t / r.renamed, t / r.to);
    std::string name = "after" + std::to_string(n);
    touch(t / r.madeIn + "/" + name);
    std::set<std::string> expected;
    for (const std::string& d : r.reportedIn) expected.insert(t / d);
    std::set<std::string> got = directoriesReporting(*source, name);
    fs::rename(t / r.to, t / r.renamed);  // where the mount is undone
    EXPECT_EQ(got, expected) << "renamed " << r.renamed;
  }
}

TEST(FanotifySource, ReportsChangesAtTheTopOfAFileSystemShownAtSeveralPaths) {
  // The root is a file system's own top directory, and part of it is bound
  // below the root too: the top maps to the root's path exactly.
  TempDir t;
  fs::create_directories(t / "root");
  ScopedMount top("none", t / "root", "tmpfs");
  if (!top) GTEST_SKIP() << "cannot mount a file system here: " << top.why();
  for (const char* d : {"root/sub", "root/view"}) fs::create_directories(t / d);
  ScopedMount view(t / "root/sub", t / "root/view", nullptr);
  if (!view) GTEST_SKIP() << "cannot bind-mount here: " << view.why();
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  expectReportedIn(*source, t, "top", {{"root", {"root"}}, {"root/sub", {"root/sub", "root/view"}}});
}

// A chain of directories below `top` whose path is longer than the kernel
// shows (PATH_MAX), made and removed a component at a time.
class DeepDirectory {
 public:
  // A chain below top whose path is `beyond` bytes longer than the kernel
  // shows.
  explicit DeepDirectory(const std::string& top, size_t beyond = 200) : path_(top), beyond_(beyond) {
    fds_.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (fds_.back() && path_.size() <= PATH_MAX + beyond_) {
      if (::mkdirat(fds_.back().get(), kName.c_str(), 0755) != 0) break;
      fds_.emplace_back(::openat(fds_.back().get(), kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path_ += "/" + kName;
    }
  }
  ~DeepDirectory() {
    for (const std::string& f : files_) ::unlinkat(fds_.back().get(), f.c_str(), 0);
    for (size_t i = fds_.size() - 1; i > 0; --i) ::unlinkat(fds_[i - 1].get(), kName.c_str(), AT_REMOVEDIR);
  }
  bool made() const { return fds_.back() && path_.size() > PATH_MAX + beyond_; }
  const std::string& path() const { return path_; }
  void touch(const std::string& name) {
    UniqueFd f(::openat(fds_.back().get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (f) files_.push_back(name);
  }
  // Makes and removes a file in each directory of the chain, from the top.
  void touchEachLevel(const std::string& name) {
    for (size_t i = 1; i < fds_.size(); ++i) {
      UniqueFd(::openat(fds_[i].get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ::unlinkat(fds_[i].get(), name.c_str(), 0);
    }
  }

 private:
  const std::string kName = std::string(200, 'd');
  std::string path_;
  size_t beyond_;
  std::vector<UniqueFd> fds_;
  std::vector<std::string> files_;
};

// The marks see the whole file system: what happens beside the index must
// cost a look-up, never a walk up a path the kernel cannot show, and fill
// no cache past its bound.
TEST(FanotifySource, WhatHappensOutsideTheIndexIsNeverWalkedUpNorKeptPastABound) {
  TempDir t;
  // A file system of its own: the marks see all of one, and tests running
  // beside this one make deep chains in the shared temporary folder.
  ScopedMount own("none", t.path(), "tmpfs", "size=64m");
  if (!own) GTEST_SKIP() << "cannot mount a file system here: " << own.why();
  for (const char* d : {"root/excluded", "root/after", "outside/after"}) fs::create_directories(t / d);
  // Chains deeper than the kernel shows. Made before the source starts, its
  // directories are unknown to it: an outside one is told by an ancestor's
  // path, an inside one walked up. Made after, each level is known by its
  // parent's handle.
  std::vector<std::unique_ptr<DeepDirectory>> outside;
  outside.push_back(std::make_unique<DeepDirectory>(t / "outside", 3000));
  DeepDirectory insideBefore(t / "root", 3000);
  Logger log;
  FanotifySource::Limits limits;
  limits.foreignDirectories = 16;
  limits.ourPathBytes = 12 * 1024;
  std::unique_ptr<FanotifySource> source;
  try {
    source = std::make_unique<FanotifySource>(
        IndexScope{.roots = {t / "root"}, .excludedPaths = {t / "root/excluded"}}, log, limits);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "fanotify refused here: " << e.what();
  }
  outside.push_back(std::make_unique<DeepDirectory>(t / "root/excluded", 3000));
  outside.push_back(std::make_unique<DeepDirectory>(t / "outside/after", 3000));
  for (const auto& chain : outside) ASSERT_TRUE(chain->made()) << std::strerror(errno);
  ASSERT_TRUE(insideBefore.made());
  auto changesAfter = [&](const std::function<void()>& act, const std::string& marker) {
    act();
    touch(t / ("root/" + marker));
    return changesUntil(*source, marker);
  };
  // The deepest level first: its parent is not known then.
  int fills = 0;
  auto fill = [&] {
    ++fills;
    for (auto& chain : outside) {
      chain->touch("deepest" + std::to_string(fills));
      chain->touchEachLevel("level-file");
    }
  };
  // More foreign directories than the cache holds.
  auto spread = [&] {
    for (int i = 0; i < 40; ++i) {
      for (const std::string top : {"outside/many", "root/excluded/many"}) {
        fs::create_directories(t / top + std::to_string(i));
        touch(t / top + std::to_string(i) + "/f");
      }
    }
  };
  int round = 0;
  for (const auto& act : {std::function<void()>(fill), std::function<void()>(spread), std::function<void()>(fill)}) {
    std::string marker = "marker" + std::to_string(++round);
    std::vector<Change> changes = changesAfter(act, marker);
    for (const Change& c : changes) EXPECT_EQ(c.directory, t / "root") << c.name;
    EXPECT_TRUE(reported(changes, t / "root", marker));
    EXPECT_LE(source->foreignDirectories(), limits.foreignDirectories);
  }
  EXPECT_EQ(source->costs().walkedUp, 0u);
  // The excluded directory's subdirectories are not ours: only the root is.
  EXPECT_EQ(source->ourDirectories(), 1u);
  // Chains the index covers are found in full.
  insideBefore.touch("deep-before");
  EXPECT_EQ(directoriesReporting(*source, "deep-before"), std::set<std::string>{insideBefore.path()});
  EXPECT_EQ(source->costs().walkedUp, 1u);
  DeepDirectory insideAfter(t / "root/after", 3000);
  ASSERT_TRUE(insideAfter.made());
  insideAfter.touch("deep-after");
  EXPECT_EQ(directoriesReporting(*source, "deep-after"), std::set<std::string>{insideAfter.path()});
  EXPECT_EQ(source->costs().walkedUp, 1u);
  // Our paths are kept within their bound.
  for (int i = 0; i < 40; ++i) {
    std::string dir = t / "root/d" + std::string(200, 'x') + std::to_string(i);
    fs::create_directories(dir);
    touch(dir + "/f");
    EXPECT_EQ(directoriesReporting(*source, "f"), std::set<std::string>{dir});
  }
  EXPECT_LT(source->ourDirectories(), 40u);
}

TEST(FanotifySource, ReportsChangesInADirectoryWhosePathTheKernelCannotShow) {
  TempDir t;
  for (const char* d : {"root/mounted", "root/bound", "outside"}) fs::create_directories(t / d);
  Logger log;
  std::string refused;
  std::unique_ptr<FanotifySource> source = fanotifyOver(t / "root", log, refused);
  if (!source) GTEST_SKIP() << "fanotify refused here: " << refused;
  struct Row {
    const char* madeIn;
    const char* seenIn;
    const char* mountType;  // of a file system mounted at seenIn; null: a bind of madeIn, or nothing
  };
  const Row rows[] = {
      {"root", "root", nullptr},
      // Walking up crosses the mount point.
      {"root/mounted", "root/mounted", "tmpfs"},
      {"outside", "root/bound", nullptr},
  };
  for (const Row& r : rows) {
    std::optional<ScopedMount> mounted;
    if (std::string(r.madeIn) != r.seenIn || r.mountType) {
      mounted.emplace(r.mountType ? "none" : t / r.madeIn, t / r.seenIn, r.mountType);
      if (!*mounted) GTEST_SKIP() << "cannot mount here: " << mounted->why();
      std::string why;
      source->watch(t / "root", true, why);
    }
    DeepDirectory deep(t / r.madeIn);
    ASSERT_TRUE(deep.made()) << std::strerror(errno);
    deep.touch("deep-file");
    std::string expected = t / r.seenIn + deep.path().substr((t / r.madeIn).size());
    EXPECT_EQ(directoriesReporting(*source, "deep-file"), std::set<std::string>{expected}) << "made in " << r.madeIn;
  }
}

TEST(IndexStore, OneFilePerSettings) {
  auto keyOf = [](std::vector<std::string> roots, std::vector<std::string> excludes) {
    return settingsKey(IndexScope{.roots = std::move(roots), .excludedPaths = std::move(excludes)});
  };
  std::string key = keyOf({"/a", "/b"}, {"/a/x"});
  EXPECT_EQ(key, "75c8ddbb202c7712") << "the files written before stay in use";
  EXPECT_EQ(keyOf({"/b", "/a"}, {"/a/x"}), key) << "order does not matter";
  EXPECT_NE(keyOf({"/a", "/b"}, {}), key);
  EXPECT_NE(keyOf({"/a"}, {"/b", "/a/x"}), key) << "a root is not an exclude";
  EXPECT_NE(keyOf({"/a/x"}, {}), keyOf({"/a", "x"}, {}));

  IndexScope scope{.roots = {"/a", "/b"}, .excludedPaths = {"/a/x"}};
  std::reverse(scope.excludedFileSystems.begin(), scope.excludedFileSystems.end());
  EXPECT_EQ(settingsKey(scope), key) << "the default file systems in another order";
  std::vector<IndexScope> others(3, scope);
  others[0].excludedNames = {"x"};
  others[1].excludedFileSystems = {"nfs4"};
  others[2].followBindMounts = false;
  std::set<std::string> keys{key};
  for (const IndexScope& o : others) keys.insert(settingsKey(o));
  EXPECT_EQ(keys.size(), 4u) << "names, file systems and bind mounts each make another file";
}

TEST(IndexStore, SavesAtomicallyAndLoadsOnlyItsOwnRoots) {
  TempDir t;
  Index index;
  EntryId root = index.addRoot("/data");
  index.addEntry(root, "file", false);
  IndexStore store(t / "cache/trovex", IndexScope{.roots = {"/data"}});
  std::string why;
  EXPECT_FALSE(store.load(why));
  EXPECT_NE(why.find("no index file"), std::string::npos);
  store.save(index);  // makes the directory
  std::optional<Index> back = store.load(why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->liveCount(), 2u);
  EXPECT_FALSE(fs::exists(store.path() + ".new"));

  // A file that names other roots is not used, whatever it is called.
  IndexStore other(t / "cache/trovex", IndexScope{.roots = {"/elsewhere"}});
  fs::copy_file(store.path(), other.path());
  EXPECT_FALSE(other.load(why));
  EXPECT_NE(why.find("/data"), std::string::npos) << why;

  // Leftovers of a save cut short go; other files stay.
  touch(store.path() + ".new");
  touch(store.path() + ".new.tmp-abc123");
  touch(t / "cache/trovex/unrelated");
  EXPECT_EQ(store.removeLeftovers(), 2);
  EXPECT_TRUE(fs::exists(store.path()));
  EXPECT_TRUE(fs::exists(t / "cache/trovex/unrelated"));
}

TEST(IndexStore, FailedSaveLeavesThePreviousFile) {
  TempDir t;
  Index first;
  first.addRoot("/data");
  IndexStore store(t / "c", IndexScope{.roots = {"/data"}});
  store.save(first);
  // A directory where the new file would go makes the write fail.
  fs::create_directories(store.path() + ".new/blocker");
  Index second;
  second.addEntry(second.addRoot("/data"), "more", false);
  EXPECT_ANY_THROW(store.save(second));
  std::string why;
  std::optional<Index> back = store.load(why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->liveCount(), 1u);
}

TEST(IndexStore, ADirectoryInTheFilesPlaceIsSetAsideAndKept) {
  TempDir t;
  Index index;
  index.addEntry(index.addRoot("/data"), "saved", false);
  IndexStore store(t / "c", IndexScope{.roots = {"/data"}});
  fs::create_directories(store.path() + "/theirs");
  fs::create_directories(store.path() + ".set-aside-1");  // an earlier one stays too
  std::string setAside = store.save(index);
  EXPECT_EQ(setAside, store.path() + ".set-aside-2");
  EXPECT_TRUE(fs::is_directory(setAside + "/theirs"));
  EXPECT_TRUE(fs::is_directory(store.path() + ".set-aside-1"));
  std::string why;
  std::optional<Index> back = store.load(why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->liveCount(), 2u);
  EXPECT_EQ(store.save(index), "");  // a file in its place is simply replaced
}

TEST(IndexStore, TrustsOnlyItsOwnDirectoryAndFile) {
  TempDir t;
  Index index;
  index.addEntry(index.addRoot("/data"), "real", false);
  IndexStore store(t / "c/trovex", IndexScope{.roots = {"/data"}});
  store.save(index);
  EXPECT_EQ(fs::status(t / "c/trovex").permissions(), fs::perms::owner_all) << "made private";
  std::string why;
  ASSERT_TRUE(store.load(why)) << why;

  // A directory others can write to: nothing read from it, nothing written.
  fs::permissions(t / "c/trovex", fs::perms::all);
  EXPECT_FALSE(store.load(why));
  EXPECT_NE(why.find("write access"), std::string::npos) << why;
  EXPECT_ANY_THROW(store.save(index));
  fs::permissions(t / "c/trovex", fs::perms::owner_all);

  // A file others can write to, or a link to a good copy.
  fs::permissions(store.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  EXPECT_FALSE(store.load(why));
  fs::permissions(store.path(), fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(store.path(), t / "copy");
  fs::create_symlink(t / "copy", store.path());
  EXPECT_FALSE(store.load(why));
  fs::remove(store.path());
  fs::rename(t / "copy", store.path());
  ASSERT_TRUE(store.load(why)) << why;

  if (::geteuid() == 0) {  // a file of another user, planted with the right name
    ASSERT_EQ(::chown(store.path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(store.load(why));
    EXPECT_NE(why.find("not this user's own file"), std::string::npos) << why;
  }
}

TEST(LogFile, OpensOnlyItsOwnFile) {
  TempDir t;
  std::ofstream(t / "victim") << "keep\n";
  fs::create_symlink(t / "victim", t / "linked.log");
  EXPECT_ANY_THROW(openLogFile(t / "linked.log", 1 << 20));
  std::ofstream(t / "shared.log") << "";
  fs::permissions(t / "shared.log", fs::perms::all);
  EXPECT_ANY_THROW(openLogFile(t / "shared.log", 1 << 20));
  EXPECT_NO_THROW(openLogFile(t / "own.log", 1 << 20));
  std::ifstream victim(t / "victim");
  std::string content((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep\n");
}

}  // namespace
}  // namespace trovex
