/*
 * Runs the scanner against real directory trees and compares the resulting index with what is on
 * the disk. A test builds a tree in a temporary directory, passes it to scanTree as a root, then
 * checks entry paths, id order, progress counters and log messages. Cases that need lower limits,
 * another user or private mounts run in a forked child, which sends its findings back as text
 * lines for the parent to compare. The last tests change a tree after the first scan and bring the
 * index up to date one subtree at a time, either in one call or as a separate read and insert.
 */
#include "trovex/index/scanner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "trovex/index/file_system_kind.h"
#include "trovex/index/query.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

using testing::TempDir;

// A fatal assertion returns from the function it stands in, so these void helpers mark the test as
// failed but do not stop the caller.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void makeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}
void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Gathers scan messages. The lock covers the appends made while a scan runs; mentions() and direct
// reads of messages take no lock, so use them after the scan has returned.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> messages;
  // The callback holds a pointer to this object, which must therefore outlive the scan that logs
  // through it.
  ScanLog log() {
    return [this](std::string_view m) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(m);
    };
  }
  bool mentions(const std::string& s) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(s) != std::string::npos; });
  }
};

// The set puts paths in byte order, as the set differences below need, and merges duplicates, so a
// path indexed twice has to be caught by a count instead.
std::set<std::string> livePaths(const Index& index) {
  std::set<std::string> out;
  for (EntryId e = 0; e < index.size(); ++e)
    if (index.isLive(e)) out.insert(index.pathOf(e));
  return out;
}

// Cuts an absolute path into its components, starting after the leading slash: "/a/b" gives "a" at
// position 1 and "b" at position 3, then stops at 5. A trailing slash would add an empty last
// component.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Ids in tree order: a directory before its contents, siblings by bytes.
void expectTreeOrder(const Index& index) {
  // A fresh scan must leave the whole index in the ordered part. Paths are compared by component
  // because plain strings order differently: "/a b" comes before "/a/x" as a string, since a space
  // is less than a slash, yet "a" and its contents belong before "a b". The strict comparison also
  // rejects the same path twice in a row.
  ASSERT_EQ(index.orderedEnd(), index.size());
  for (EntryId e = 1; e < index.size(); ++e)
    EXPECT_LT(split(index.pathOf(e - 1)), split(index.pathOf(e))) << e;
}

// A chain of directories longer than PATH_MAX, made a step at a time.
std::string makeDeepChain(const std::string& base, int levels, const std::string& component) {
  // The kernel is handed one component at a time, relative to the directory just opened, so its
  // limit on path length does not apply. The returned path is good for comparing with the index,
  // not for opening.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = base;
  // A failed open leaves dir negative and ends the loop, so no further level is tried.
  for (int i = 0; i < levels && dir >= 0; ++i) {
    EXPECT_EQ(::mkdirat(dir, component.c_str(), 0755), 0);
    // The next level is opened through the current descriptor, so that one may be closed only
    // afterwards.
    int next = ::openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path += "/" + component;
  }
  int fd = ::openat(dir, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(dir);
  return path + "/bottom";
}

TEST(ScannerTest, AwkwardNamesLinksAndExclusions) {
  TempDir tmp;
  const std::string r = tmp.path();
  makeDir(r + "/with space");
  makeFile(r + "/with space/tab\there");
  makeFile(r + "/new\nline");
  makeFile(r + "/\xff\xfe invalid utf8");
  makeFile(r + "/-dash");
  makeLink("loop2", r + "/loop1");
  makeLink("loop1", r + "/loop2");
  makeLink("with space", r + "/dirlink");  // to a directory: indexed, not followed
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0644), 0);
  makeDir(r + "/skipme");
  makeFile(r + "/skipme/hidden");
  makeDir(r + "/.git");
  makeFile(r + "/.git/config");
  makeDir(r + "/nested");
  makeDir(r + "/nested/.git");
  makeFile(r + "/nested/.git/HEAD");
  std::string deep = r + "/deep";
  makeDir(deep);
  std::string bottom = makeDeepChain(deep, 40, std::string(120, 'd'));
  // Each level adds a slash and 120 bytes, so 40 levels add 4840 bytes and pass 4096 whatever the
  // length of the base.
  ASSERT_GT(bottom.size(), 4096u);

  ScanOptions options;
  // The root and the excluded path are given with a trailing slash while the expected paths have
  // none, so both spellings must mean the same directory.
  options.scope.roots = {r + "/"};
  options.scope.excludedPaths = {r + "/skipme/"};
  options.scope.excludedNames = {".git"};
  options.threads = 2;
  ScanProgress progress;
  Collected log;
  Index index = scanTree(options, progress, log.log());

  std::set<std::string> expected = {r,
                                    r + "/with space",
                                    r + "/with space/tab\there",
                                    r + "/new\nline",
                                    r + "/\xff\xfe invalid utf8",
                                    r + "/-dash",
                                    r + "/loop1",
                                    r + "/loop2",
                                    r + "/dirlink",
                                    r + "/fifo",
                                    r + "/skipme",  // listed, not entered
                                    r + "/.git",
                                    r + "/nested",
                                    r + "/nested/.git",
                                    deep};
  std::string chain = deep;
  for (int level = 0; level < 40; ++level) {
    chain += "/" + std::string(120, 'd');
    expected.insert(chain);
  }
  expected.insert(bottom);
  std::set<std::string> live = livePaths(index);
  // Differences are taken both ways, so a failure names the paths that were lost or added instead
  // of printing two whole sets.
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), live.begin(), live.end(), std::back_inserter(missing));
  std::set_difference(live.begin(), live.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  // Keeps failure output readable: a path over 200 bytes is cut to its first and last 60 with dots
  // between.
  auto shortened = [](std::vector<std::string> v) {
    for (std::string& p : v)
      if (p.size() > 200) p = p.substr(0, 60) + "..." + p.substr(p.size() - 60);
    return v;
  };
  EXPECT_EQ(shortened(missing), std::vector<std::string>{});
  EXPECT_EQ(shortened(extra), std::vector<std::string>{});
  expectTreeOrder(index);
  EXPECT_EQ(progress.errors.load(), 0u) << (log.messages.empty() ? "" : log.messages[0]);
  // The counter includes the root and the excluded directories themselves: 15 listed paths, 40
  // chain levels and the file at the bottom make 56.
  EXPECT_EQ(progress.entries.load(), expected.size());
  // Counts directories that were entered, so skipme and both .git directories are missing from the
  // sum.
  EXPECT_EQ(progress.directories.load(), 4u + 40);  // root, with space, nested, deep, chain of 40

  for (const char* link : {"/loop1", "/dirlink", "/fifo"}) EXPECT_FALSE(index.isDirectory(index.findPath(r + link))) << link;
  EXPECT_TRUE(index.isDirectory(index.findPath(r + "/skipme")));
  struct stat st;
  // Reading the status after the scan is sound because nothing has changed the directory since;
  // the index must hold the same change time in nanoseconds.
  ASSERT_EQ(::stat((r + "/with space").c_str(), &st), 0);
  EXPECT_EQ(index.directoryChangeTime(index.findPath(r + "/with space")),
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  // An excluded directory is never read, so it has no change time to record.
  EXPECT_EQ(index.directoryChangeTime(index.findPath(r + "/skipme")), kNoChangeTime);

  QueryOptions q;
  // The file's name is "tab", a tab character and "here", so this also shows that a name with a
  // control character can be searched.
  q.text = "here";
  EXPECT_EQ(search(index, Query(q)), std::vector<EntryId>{index.findPath(r + "/with space/tab\there")});
}

TEST(ScannerTest, SingleThreadGivesTheSameIndex) {
  TempDir tmp;
  for (int d = 0; d < 20; ++d) {
    std::string dir = tmp / ("d" + std::to_string(d));
    makeDir(dir);
    // 7 and 30 share no factor, so f * 7 % 30 yields each number from 0 to 29 once, but scrambled:
    // 0, 7, 14, 21, 28, 5 and so on. The files are thus not created in name order.
    for (int f = 0; f < 30; ++f) makeFile(dir + "/f" + std::to_string(f * 7 % 30));
  }
  ScanOptions options;
  options.scope.roots = {tmp.path()};
  ScanProgress p1, p2;
  options.threads = 1;
  Index one = scanTree(options, p1, {});
  options.threads = 2;
  Index two = scanTree(options, p2, {});
  ASSERT_EQ(one.size(), 1u + 20 + 600);
  ASSERT_EQ(two.size(), one.size());
  // Equal paths at equal ids mean that the number of threads affects neither the content nor the
  // numbering.
  for (EntryId e = 0; e < one.size(); ++e) EXPECT_EQ(one.pathOf(e), two.pathOf(e));
  expectTreeOrder(two);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // both reserve far more address space
// The death test runs its block in a child process, so the limit on address space ends with that
// child. The limit is the current size plus 4 MiB: 2000 pages of 4096 bytes would give 8192000 +
// 4194304 = 12386304 bytes. Each failing step has its own exit code, which tells a broken setup
// from a broken scan.
TEST(ScannerTest, ReadersThatCannotStartLeaveTheScanToTheOthers) {
  TempDir tmp;
  for (int d = 0; d < 20; ++d) {
    makeDir(tmp / ("d" + std::to_string(d)));
    makeFile(tmp / ("d" + std::to_string(d)) + "/f");
  }
  ScanOptions options;
  options.scope.roots = {tmp.path()};
  options.threads = 8;
  // Room for the scan's own memory, none for a thread's stack: starting a
  // reader fails as it does under a memory limit.
  EXPECT_EXIT(
      {
        rlimit limit{};
        std::FILE* status = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1) std::_Exit(3);
        limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (4u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
        ScanProgress progress;
        try {
          Index index = scanTree(options, progress, {});
          // A full index has the root, 20 directories and 20 files, 41 entries; 5 means the scan
          // returned but its index has another size.
          std::_Exit(index.size() == 1u + 20 + 20 ? 0 : 5);
        } catch (const std::exception&) {
          // A reader that fails to start must not surface as an exception from scanTree.
          std::_Exit(6);
        }
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ScannerTest, BadRootsAreLoggedAndLeftOut) {
  TempDir tmp;
  makeFile(tmp / "plain");
  makeDir(tmp / "good");
  ScanOptions options;
  // The last two name one directory and must become a single root without an error. The first
  // three fail for different reasons: absent, not a directory, not absolute.
  options.scope.roots = {tmp / "missing", tmp / "plain", "relative/root", tmp / "good", tmp / "good/"};
  ScanProgress progress;
  Collected log;
  Index index = scanTree(options, progress, log.log());
  std::vector<std::string> roots;
  for (EntryId r : index.roots()) roots.emplace_back(index.rootPath(r));
  EXPECT_EQ(roots, std::vector<std::string>{tmp / "good"});
  // One error for each rejected root; the repeated one adds none.
  EXPECT_EQ(progress.errors.load(), 3u);
  EXPECT_TRUE(log.mentions("missing"));
  EXPECT_TRUE(log.mentions("plain"));
  EXPECT_TRUE(log.mentions("relative/root"));
}

TEST(ScannerTest, NestedRootIsIndexedOnceAsItsOwnRoot) {
  TempDir tmp;
  makeDir(tmp / "inner");
  makeFile(tmp / "inner/f");
  makeFile(tmp / "g");
  ScanOptions options;
  // The inner root is given first, yet the outer one must come first in the index.
  options.scope.roots = {tmp / "inner", tmp.path()};
  options.scope.excludedPaths = {tmp / "inner"};  // excluding never hides a root
  ScanProgress progress;
  Index index = scanTree(options, progress, {});
  std::vector<std::string> paths;
  // Walks each id rather than a set of paths, so an inner tree indexed twice, once under each
  // root, would show up here.
  for (EntryId e = 0; e < index.size(); ++e) paths.push_back(index.pathOf(e));
  EXPECT_EQ(paths, (std::vector<std::string>{tmp.path(), tmp / "g", tmp / "inner", tmp / "inner/f"}));
  EXPECT_EQ(index.roots().size(), 2u);
}

// Runs body in a child process; it reports through the pipe, one line each.
std::vector<std::string> inChild(const std::function<void(int fd)>& body) {
  // A failed expectation inside the child is not seen by the parent's test run, so bodies report
  // text and the parent does the checking.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves through _exit, so it runs no exit handlers or static destructors inherited
    // from the test program.
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, otherwise the read would never reach end of file. It
  // drains the pipe before waiting, since a child with much to report would block on a full pipe
  // and never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  size_t pos = 0;
  // Relies on each line ending in a newline, as report() writes it: "a\nb\n" gives "a" from 0 to 1
  // and "b" from 2 to 3, then stops at 4.
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

// Adds the newline that inChild splits on. The result of the write is dropped, because a lost line
// shows up in the parent's comparison.
void report(int fd, const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = ::write(fd, l.data(), l.size());
  (void)ignored;
}

TEST(ScannerTest, ACombDeeperThanTheDescriptorsItMayKeep) {
  // Every level holds a leaf folder after the one that goes on: the scan
  // goes deep first while each level's siblings wait, so most levels cannot
  // keep a descriptor under a small limit on open files and are opened again
  // from a kept ancestor.
  TempDir tmp;
  const std::string component(100, 'a');
  const int levels = 300;
  // The comb is built through descriptors as well, since its paths grow past 30000 bytes.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir, component.c_str(), 0755), 0);
    ASSERT_EQ(::mkdirat(dir, "b", 0755), 0);
    ::close(::openat(dir, "b/leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    int next = ::openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  std::vector<std::string> lines = inChild([&](int fd) {
    // Set in the child, so the test program keeps its own limit. With 40 descriptors for 300
    // levels, the scan cannot hold one open per level.
    rlimit limit{40, 40};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return report(fd, "setrlimit failed");
    ScanOptions options;
    options.scope.roots = {tmp.path()};
    options.threads = 3;
    ScanProgress progress;
    Index index = scanTree(options, progress, ScanLog());
    size_t leaves = 0, longest = 0;
    for (EntryId e = 0; e < index.size(); ++e) {
      std::string path = index.pathOf(e);
      longest = std::max(longest, path.size());
      // The size check keeps the subtraction from wrapping around for short paths.
      if (path.size() > 5 && path.compare(path.size() - 5, 5, "/leaf") == 0) ++leaves;
    }
    // Sends totals rather than paths. With 300 levels the parent expects 1 + 900 = 901 entries,
    // 300 leaves and a longest path 300 * 101 = 30300 bytes longer than the root.
    report(fd, "entries " + std::to_string(index.size()) + " errors " + std::to_string(progress.errors.load()) +
                   " leaves " + std::to_string(leaves) + " longest " + std::to_string(longest));
  });
  ASSERT_EQ(lines.size(), 1u);
  // The root, and at each level the next folder, b and b/leaf; the last folder deepest.
  EXPECT_EQ(lines[0], "entries " + std::to_string(1 + 3 * levels) + " errors 0 leaves " + std::to_string(levels) +
                          " longest " + std::to_string(tmp.path().size() + levels * 101));
}

TEST(ScannerTest, UnreadableDirectoryIsListedLoggedAndSkipped) {
  TempDir tmp;
  // The user that scans must be able to enter the temporary directory, or the root itself would be
  // unreadable.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  makeDir(tmp / "open");
  makeFile(tmp / "open/visible");
  makeDir(tmp / "secret");
  makeFile(tmp / "secret/invisible");
  ASSERT_EQ(::chmod((tmp / "secret").c_str(), 0700), 0);

  // Root reads everything whatever the mode, so the scan runs as another user.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // As root, mode 0700 already shuts out the user switched to. Otherwise the scan runs as the
  // owner, and mode 0 is needed to keep the owner out.
  if (uid == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "running as root and there is no user 'nobody' to scan as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  } else {
    ASSERT_EQ(::chmod((tmp / "secret").c_str(), 0), 0);
  }
  std::vector<std::string> lines = inChild([&](int fd) {
    // Groups must be dropped before the user, because after setuid the process no longer has the
    // right to change them. When not started as root, both conditions are false and nothing is
    // switched.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0)) return report(fd, "setgid failed");
    if (::geteuid() != uid && ::setuid(uid) != 0) return report(fd, "setuid failed");
    ScanOptions options;
    options.scope.roots = {tmp.path()};
    ScanProgress progress;
    std::vector<std::string> messages;
    Index index = scanTree(options, progress, [&](std::string_view m) { messages.emplace_back(m); });
    report(fd, "errors " + std::to_string(progress.errors.load()));
    for (EntryId e = 0; e < index.size(); ++e) report(fd, "path " + index.pathOf(e));
    for (const std::string& m : messages) report(fd, "log " + m);
  });
  // The slash binds tighter than the plus, so each element is "path " followed by the joined path.
  std::vector<std::string> expected = {"errors 1", "path " + tmp.path(), "path " + tmp / "open",
                                       "path " + tmp / "open/visible", "path " + tmp / "secret"};
  ASSERT_GE(lines.size(), expected.size());
  // The size check above keeps begin() + 5 within range. The sixth line is the log message, tested
  // separately for its fixed beginning.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[5].find("log cannot read " + tmp / "secret"), std::string::npos) << lines[5];
}

TEST(ScannerTest, ADirectoryGoneBetweenItsListingAndItsOpeningIsWorthAnotherTry) {
  // Another directory of that name may be there by now: only opening it
  // again tells, since its parent lists the same name and kind. Directories
  // renamed back and forth meet scans until one is listed under a name it
  // no longer has when it is opened.
  TempDir tmp;
  constexpr int kDirs = 64;
  for (int d = 0; d < kDirs; ++d) {
    makeDir(tmp / ("d" + std::to_string(d)));
    makeFile(tmp / ("d" + std::to_string(d)) + "/f");
  }
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    // The flag is read between full rounds, so each directory has had its turn of being moved back
    // before the thread ends.
    while (!done.load()) {
      for (int d = 0; d < kDirs; ++d) {
        std::string name = tmp / ("d" + std::to_string(d));
        (void)std::rename(name.c_str(), (name + "-away").c_str());
        (void)std::rename((name + "-away").c_str(), name.c_str());
      }
    }
  });
  ScanOptions options;
  options.scope.roots = {tmp.path()};
  std::set<std::string> vanished, noted;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Whether a scan meets a rename at the right moment is chance, so scans repeat until one does or
  // 20 seconds have passed.
  while (vanished.empty() && std::chrono::steady_clock::now() < end) {
    ScanProgress progress;
    Collected log;
    scanTree(options, progress, log.log());
    for (const std::string& m : log.messages) {
      constexpr std::string_view kSkipped = "skipped ", kWhy = ": vanished or replaced while scanning";
      // Takes the path out from between the two fixed texts, of 8 and 37 bytes: a message of 50
      // bytes holds a path of 5. The size is tested first so that the subtractions cannot wrap.
      if (m.rfind(kSkipped, 0) == 0 && m.size() > kSkipped.size() + kWhy.size() &&
          m.compare(m.size() - kWhy.size(), kWhy.size(), kWhy) == 0)
        vanished.insert(m.substr(kSkipped.size(), m.size() - kSkipped.size() - kWhy.size()));
    }
    // Collected from each scan, like the messages, so the two sets cover the same scans.
    for (std::string& path : progress.takeUnreadable()) noted.insert(std::move(path));
  }
  // The thread is stopped and joined before the assertion, which may return from the test:
  // destroying a thread that is still joinable ends the program.
  done.store(true);
  renamer.join();
  ASSERT_FALSE(vanished.empty()) << "no directory was met gone in 20 s of scans";
  // The paths handed out for another try must be exactly those logged as vanished, none more and
  // none fewer.
  EXPECT_EQ(noted, vanished);
}

TEST(ScannerTest, PseudoFileSystemsAreListedNotEntered) {
  TempDir tmp;
  makeDir(tmp / "procfs");
  makeDir(tmp / "ram");
  makeFile(tmp / "top");
  // Mounting needs a private mount namespace; a child makes one if it may.
  std::vector<std::string> lines = inChild([&](int fd) {
    // The child cannot skip the test itself, so it sends a line starting with "skip" for the
    // parent to act on.
    if (::unshare(CLONE_NEWNS) != 0) return report(fd, "skip unshare: " + std::string(std::strerror(errno)));
    // Making the whole tree private first keeps the mounts below from spreading to the namespace
    // the child came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", (tmp / "procfs").c_str(), "proc", 0, nullptr) != 0 ||
        ::mount("tmpfs", (tmp / "ram").c_str(), "tmpfs", 0, nullptr) != 0)
      return report(fd, "skip mount: " + std::string(std::strerror(errno)));
    // Created after the mount, so the file lives in the tmpfs. Its path is expected in the result:
    // a tmpfs holds ordinary files and is entered, unlike proc.
    int f = ::open((tmp / "ram/in-ram").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ::close(f);
    ScanOptions options;
    options.scope.roots = {tmp.path()};
    ScanProgress progress;
    Index index = scanTree(options, progress, {});
    for (EntryId e = 0; e < index.size(); ++e) report(fd, "path " + index.pathOf(e));
    // A root is entered whatever its file system.
    options.scope.roots = {tmp / "procfs/sys/kernel"};
    Index procIndex = scanTree(options, progress, {});
    // The comparison is printed as 1 or 0; an index of size 1 would hold the root alone.
    report(fd, "proc root entries " + std::to_string(procIndex.size() > 1));
  });
  ASSERT_FALSE(lines.empty());
  if (lines[0].rfind("skip", 0) == 0) GTEST_SKIP() << "cannot mount here (" << lines[0] << ")";
  EXPECT_EQ(lines, (std::vector<std::string>{"path " + tmp.path(), "path " + tmp / "procfs", "path " + tmp / "ram",
                                             "path " + tmp / "ram/in-ram", "path " + tmp / "top",
                                             "proc root entries 1"}));
}

TEST(ScannerTest, MountTypes) {
  // The type follows the lone dash, whose position varies: the first line has an extra field
  // before it and the others do not. Spaces in a mount point are written as octal \040 and must be
  // decoded, and a line that does not fit is passed over.
  MountTypes mounts = MountTypes::parse(
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "40 22 0:35 / /home/u/remote\\040box rw,nosuid - fuse.sshfs u@host: rw,user_id=0\n"
      "garbage line\n"
      "41 22 0:36 / /mnt/x rw - fuse.encfs encfs rw\n");
  EXPECT_EQ(mounts.typeAt("/home/u/remote box"), "fuse.sshfs");
  EXPECT_EQ(mounts.typeAt("/proc"), "proc");
  EXPECT_EQ(mounts.typeAt("/mnt/x"), "fuse.encfs");
  // A lookup matches a whole mount point, so the parent of one has no type.
  EXPECT_EQ(mounts.typeAt("/mnt"), "");
}

TEST(ScannerTest, ScanSubtreeAddsReplacesAndRemoves) {
  TempDir tmp;
  makeDir(tmp / "a");
  makeFile(tmp / "a/one");
  ScanOptions options;
  options.scope.roots = {tmp.path()};
  options.scope.excludedNames = {"cache"};
  ScanProgress progress;
  Collected log;
  Index index = scanTree(options, progress, log.log());
  // These ids are kept from before the changes, to check later what became of the entries they
  // name.
  EntryId root = index.findPath(tmp.path());
  EntryId oldA = index.findPath(tmp / "a");
  EntryId oldOne = index.findPath(tmp / "a/one");
  ASSERT_NE(oldOne, kNoEntry);

  // New directory with content, one of them not to be entered.
  makeDir(tmp / "new");
  makeFile(tmp / "new/x");
  makeDir(tmp / "new/cache");
  makeFile(tmp / "new/cache/junk");
  EntryId added = scanSubtree(index, root, "new", options, progress, log.log());
  ASSERT_NE(added, kNoEntry);
  EXPECT_EQ(index.pathOf(added), tmp / "new");
  EXPECT_NE(index.findPath(tmp / "new/x"), kNoEntry);
  EXPECT_NE(index.findPath(tmp / "new/cache"), kNoEntry);
  // Exclusions hold for a subtree scan as for a full one: cache is listed but its content is not.
  EXPECT_EQ(index.findPath(tmp / "new/cache/junk"), kNoEntry);
  EXPECT_NE(index.directoryChangeTime(added), kNoChangeTime);

  // Changed on disk: rescanning replaces the subtree.
  ASSERT_EQ(::unlink((tmp / "a/one").c_str()), 0);
  makeFile(tmp / "a/two");
  EntryId newA = scanSubtree(index, root, "a", options, progress, log.log());
  // A rescan does not reuse the old entry; the directory gets a new id and the old subtree is no
  // longer live.
  EXPECT_NE(newA, oldA);
  EXPECT_FALSE(index.isLive(oldOne));
  EXPECT_EQ(index.pathOf(oldOne), tmp / "a/one");  // still renders
  EXPECT_EQ(index.findPath(tmp / "a/one"), kNoEntry);
  EXPECT_NE(index.findPath(tmp / "a/two"), kNoEntry);

  // A plain file.
  makeFile(tmp / "file");
  // The name may also belong to a plain file, which adds one entry that is not a directory.
  EntryId file = scanSubtree(index, root, "file", options, progress, log.log());
  ASSERT_NE(file, kNoEntry);
  EXPECT_FALSE(index.isDirectory(file));

  // Gone from the disk: removed from the index too.
  ASSERT_EQ(::unlink((tmp / "new/x").c_str()), 0);
  // Removed from the bottom up, since rmdir accepts only an empty directory.
  ASSERT_EQ(::unlink((tmp / "new/cache/junk").c_str()), 0);
  ASSERT_EQ(::rmdir((tmp / "new/cache").c_str()), 0);
  ASSERT_EQ(::rmdir((tmp / "new").c_str()), 0);
  // Finding nothing on the disk yields no entry and removes what the index had under that name. A
  // name unknown to both, as below, is accepted too, and neither case counts as an error.
  EXPECT_EQ(scanSubtree(index, root, "new", options, progress, log.log()), kNoEntry);
  EXPECT_FALSE(index.isLive(added));
  EXPECT_EQ(index.findPath(tmp / "new"), kNoEntry);
  EXPECT_EQ(scanSubtree(index, root, "never-existed", options, progress, log.log()), kNoEntry);
  EXPECT_EQ(progress.errors.load(), 0u);

  // Searches see the result in tree order although it was appended.
  QueryOptions q;
  // Directories are left in the result so that their place relative to their contents can be
  // checked.
  q.returnDirs = true;
  std::vector<std::string> paths;
  for (EntryId e : search(index, Query(q))) paths.push_back(index.pathOf(e));
  // The replaced and removed entries must be absent. The new "a" was appended after the first
  // scan, and "file" later still, yet both appear in their sorted places.
  EXPECT_EQ(paths, (std::vector<std::string>{tmp.path(), tmp / "a", tmp / "a/two", tmp / "file"}));

  // The parent must be a directory; an entry for a plain file is refused with an exception.
  EXPECT_THROW(scanSubtree(index, file, "x", options, progress, log.log()), std::invalid_argument);
}

TEST(ScannerTest, ReadSubtreeThenInsertIt) {
  TempDir tmp;
  makeDir(tmp / "d");
  ScanOptions options;
  options.scope.roots = {tmp.path()};
  ScanProgress progress;
  Index index = scanTree(options, progress, {});
  EntryId root = index.findPath(tmp.path());
  EntryId oldD = index.findPath(tmp / "d");

  // Made after the first scan, so the index learns of them only through the insert below.
  makeDir(tmp / "d/sub");
  makeFile(tmp / "d/sub/f");
  // Read without the index; the index may change meanwhile.
  ScannedSubtree read = readSubtree(tmp / "d", options, progress, {});
  EXPECT_TRUE(read.exists());
  EXPECT_TRUE(read.isDirectory());
  // Added between the read and the insert, to show that inserting "d" replaces that name alone and
  // leaves its sibling live.
  EntryId other = index.addEntry(root, "other", false);
  EntryId d = insertSubtree(index, root, "d", std::move(read));
  EXPECT_NE(d, oldD);
  EXPECT_FALSE(index.isLive(oldD));
  EXPECT_TRUE(index.isLive(other));
  // Parent links inside the subtree must still hold once it has been placed among the index's own
  // ids.
  EXPECT_EQ(index.parentOf(index.findPath(tmp / "d/sub/f")), index.findPath(tmp / "d/sub"));

  // Gone on the disk: inserting the empty result removes the old entry.
  ScannedSubtree missing = readSubtree(tmp / "nothing", options, progress, {});
  EXPECT_FALSE(missing.exists());
  // The name given here decides which entry goes, not the path that was read: "nothing" was looked
  // for, and "other" is removed.
  EXPECT_EQ(insertSubtree(index, root, "other", std::move(missing)), kNoEntry);
  EXPECT_FALSE(index.isLive(other));
}

}  // namespace
}  // namespace trovex
