/*
 * Exercises the service's building blocks inside one test process, from reading arguments and
 * config text to answering searches. Arguments and config lines meet in resolveSettings, which
 * yields the scope to index. A search goes from a FindRequest through SearchResponder, which reads
 * the IndexOwner's index and keeps lists in a ResultCache, and comes back as encoded frames that
 * fetch turns into paths again. Logger and cache tests pass in a clock they move by hand, while
 * the tests of the release timer and of overlapping readers run on real time. The tests share no
 * objects, but XDG_CONFIG_HOME belongs to the whole process, so tests that depend on it hold a
 * ScopedConfigHome.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "protocol/codec.h"
#include "trovex/service/command_line.h"
#include "trovex/service/config_file.h"
#include "trovex/service/freed_memory_release.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/logger.h"
#include "trovex/service/result_cache.h"
#include "trovex/service/search_responder.h"
#include "trovex/service/service_settings.h"
#include "trovex/service/status_report.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, AcceptedForms) {
  struct Row {
    std::vector<std::string> args;
    CommandMode mode;
    bool foreground;
    std::vector<std::string> roots;
  };
  // Help and version win over the rest of the line: "--version --bogus" is accepted although
  // "--bogus" alone is a usage error.
  const Row rows[] = {
      {{}, CommandMode::Run, false, {}},
      {{"--foreground", "--root", "/a", "--root=/b"}, CommandMode::Run, true, {"/a", "/b"}},
      {{"status"}, CommandMode::Status, false, {}},
      {{"stop"}, CommandMode::Stop, false, {}},
      {{"--root", "/a", "--help"}, CommandMode::Help, false, {}},
      {{"--version", "--bogus"}, CommandMode::Version, false, {}},
  };
  for (const auto& row : rows) {
    CommandLine cl = parseCommandLine(row.args);
    EXPECT_EQ(cl.mode, row.mode);
    EXPECT_EQ(cl.foreground, row.foreground);
    // Roots count for a run only. The help row passes "--root /a" but lists no roots, and whatever
    // the parser kept of them is left open here.
    if (row.mode == CommandMode::Run) {
      EXPECT_EQ(cl.roots, row.roots);
    }
  }
  CommandLine given = parseCommandLine({"--exclude", "/x", "--config", "c"});
  EXPECT_EQ(given.excludes, std::vector<std::string>{"/x"});
  EXPECT_EQ(given.configFile, std::optional<std::string>("c"));
}

// Each row names one option and a predicate on the parsed hooks. The predicates capture nothing,
// so they convert to plain function pointers and fit in a table.
TEST(CommandLine, TestHooksAllLandInOneValue) {
  struct Row {
    std::vector<std::string> args;
    bool (*holds)(const TestHooks&);
  };
  const Row rows[] = {
      {{"--test-protocol-version", "0"}, [](const TestHooks& h) { return h.protocolVersion == uint16_t{0}; }},
      {{"--test-reply-delay-ms=250"}, [](const TestHooks& h) { return h.replyDelayMs == 250; }},
      {{"--test-search-delay-ms", "7"}, [](const TestHooks& h) { return h.searchDelayMs == 7; }},
      {{"--test-scan-delay-ms", "8"}, [](const TestHooks& h) { return h.scanDelayMs == 8; }},
      {{"--test-rescan-delay-ms", "9"}, [](const TestHooks& h) { return h.rescanDelayMs == 9; }},
      {{"--test-fail-rescans", "2"}, [](const TestHooks& h) { return h.failRescans == 2; }},
      {{"--test-load-delay-ms", "4"}, [](const TestHooks& h) { return h.loadDelayMs == 4; }},
      {{"--test-watcher", "inotify"}, [](const TestHooks& h) { return h.watcher == WatcherChoice::kInotify; }},
      {{"--test-watcher=none"}, [](const TestHooks& h) { return h.watcher == WatcherChoice::kNone; }},
      {{"--test-drop-events=3"}, [](const TestHooks& h) { return h.dropEveryNthBatch == 3; }},
      {{"--test-max-watches", "10"}, [](const TestHooks& h) { return h.maxWatches == 10; }},
      {{"--test-save-pause-ms", "500"}, [](const TestHooks& h) { return h.savePauseMs == 500; }},
      {{"--test-save-quiet-ms=20"}, [](const TestHooks& h) { return h.saveQuietMs == uint32_t{20}; }},
      {{"--test-first-scan-wait-ms", "0"}, [](const TestHooks& h) { return h.firstScanWaitAtStopMs == uint32_t{0}; }},
      {{"--test-load-list", "/l"}, [](const TestHooks& h) { return h.pathList == "/l"; }},
  };
  for (const Row& row : rows) {
    // The predicate must hold with the option and fail without it. That second half matters most
    // for the rows that pass 0: a hook set to 0 has to stay distinct from one that was not given,
    // so a plain zero default would fail here.
    EXPECT_TRUE(row.holds(parseCommandLine(row.args).hooks)) << row.args[0];
    // None of them is set by default.
    EXPECT_FALSE(row.holds(parseCommandLine({}).hooks)) << row.args[0];
  }
}

TEST(CommandLine, HelpShowsTheServiceOptionsAndNoTestHook) {
  std::string help = usageText();
  // rfind with start position 0 can match at the very beginning only, so this is a prefix test:
  // the usage lines must open the text.
  EXPECT_EQ(help.rfind("Usage: trovex [--foreground] [--root DIR]... [--exclude PATH]...\n"
                       "              [--exclude-name NAME]... [--config FILE]\n", 0), 0u);
  for (const char* line : {"\n  --foreground     stay attached and log to standard error\n",
                           "\n  --root DIR       index DIR (repeatable); replaces the roots of the\n"
                           "                   config file\n",
                           "\n  --exclude-name NAME\n                   do not enter directories named NAME (repeatable);\n",
                           "\n  --config FILE    read FILE instead of $XDG_CONFIG_HOME/trovex/config\n"})
    EXPECT_NE(help.find(line), std::string::npos) << line;
  // The hooks are accepted by the parser but stay out of the help, whatever their names, because
  // they share this prefix.
  EXPECT_EQ(help.find("--test-"), std::string::npos);
}

TEST(CommandLine, UsageErrors) {
  // Values must be whole numbers within range: 65536 is one more than 16 bits hold, and "5x" has a
  // tail after its digits. Run options and test hooks are refused next to status or stop, a flag
  // takes no value, an option that needs one may not have it empty, and "--rootx" does not pass as
  // "--root".
  const std::vector<std::vector<std::string>> rows = {
      {"--root"}, {"--root="}, {"--bogus"}, {"start"}, {"status", "stop"}, {"stop", "--foreground"},
      {"--test-protocol-version", "65536"}, {"--test-protocol-version", "-1"}, {"--test-reply-delay-ms", "5x"},
      {"--test-watcher", "dnotify"}, {"--test-drop-events", "x"}, {"status", "--test-watcher", "inotify"},
      {"--foreground=yes"}, {"--rootx", "/a"}, {"--test-load-list", "relative"},
  };
  for (const auto& args : rows) EXPECT_THROW(parseCommandLine(args), UsageError) << args[0];
}

TEST(ConfigFile, Lines) {
  // Six lines give three entries. Comments, indented ones too, and blank lines yield nothing;
  // blanks around key and value are cut, as is the carriage return of a CRLF ending, while the
  // space inside "/a b" stays.
  auto entries = parseConfig("# comment\n\n root = /a b \nexclude=/c\r\nkey =\n\t# indented comment\n", "f");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "root");
  EXPECT_EQ(entries[0].value, "/a b");
  // Skipped lines still count, so a message can point at the line an editor shows: root stands
  // after a comment and an empty line, hence 3.
  EXPECT_EQ(entries[0].line, 3);
  EXPECT_EQ(entries[1].value, "/c");
  // An empty value is no syntax error. Whether it makes sense is decided per key in
  // resolveSettings, which refuses an empty exclude but takes an empty exclude_fs as a list with
  // nothing in it.
  EXPECT_EQ(entries[2].value, "");
  EXPECT_EQ(parseConfig("root = /dir#1", "f")[0].value, "/dir#1") << "'#' inside a value is part of the path";
}

TEST(ConfigFile, Errors) {
  const std::pair<const char*, const char*> rows[] = {
      {"root /a\n", "f:1: expected 'key = value'"},
      {"# ok\n = /a\n", "f:2: missing key before '='"},
  };
  for (const auto& [text, message] : rows) {
    try {
      parseConfig(text, "f");
      // Reached only if parseConfig did not throw. Without it a text wrongly accepted would pass
      // unnoticed, since the check of the message sits in the handler.
      ADD_FAILURE() << text;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// XDG_CONFIG_HOME in a temporary folder for the life of the object.
class ScopedConfigHome {
 public:
  // Puts the text where the service looks by default, below $XDG_CONFIG_HOME. Until this is called
  // there is no config file, which is the case the defaults test relies on.
  void write(const std::string& text) { testing::writeFile(dir_ / "trovex/config", text); }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Must be declared before env_, whose initialiser reads the folder's path. Members are destroyed
  // in reverse, so the variable is dealt with before the folder it names goes away.
  testing::TempDir dir_;
  testing::ScopedEnv env_{"XDG_CONFIG_HOME", dir_.path().c_str()};
};

// The config home is empty, so a developer's own config file cannot change the result. With no
// roots from either source the whole tree from "/" is indexed, less the default excludes.
TEST(ServiceSettings, DefaultsWhenNothingIsConfigured) {
  ScopedConfigHome home;
  ServiceSettings s = resolveSettings(CommandLine{}, "/cwd");
  EXPECT_TRUE(s.defaultRoots);
  EXPECT_FALSE(s.configRead);
  EXPECT_EQ(s.scope.roots, std::vector<std::string>{"/"});
  EXPECT_EQ(s.scope.excludedPaths, defaultExcludes());
}

// The two sources combine differently: roots from the command line push out those of the config
// file, while excludes from both are joined, config file first.
TEST(ServiceSettings, CommandLineReplacesRootsAndAddsExcludes) {
  ScopedConfigHome home;
  home.write("root = /conf/a/\nroot = /conf/b\nexclude = /conf/a/x\n");
  CommandLine cl;
  {
    ServiceSettings s = resolveSettings(cl, "/cwd");
    EXPECT_TRUE(s.configRead);
    EXPECT_EQ(s.scope.roots, (std::vector<std::string>{"/conf/a", "/conf/b"}));
    // Giving an exclude in the config file replaces the default excludes: only the configured path
    // is left.
    EXPECT_EQ(s.scope.excludedPaths, std::vector<std::string>{"/conf/a/x"});
  }
  cl.roots = {"here", "/abs/"};
  cl.excludes = {"here/skip"};
  ServiceSettings s = resolveSettings(cl, "/cwd");
  EXPECT_FALSE(s.defaultRoots);
  // Relative paths from the command line are taken from the working directory passed in, not from
  // that of the process, and a trailing slash is dropped: "here" becomes "/cwd/here" and "/abs/"
  // becomes "/abs".
  EXPECT_EQ(s.scope.roots, (std::vector<std::string>{"/cwd/here", "/abs"}));
  EXPECT_EQ(s.scope.excludedPaths, (std::vector<std::string>{"/conf/a/x", "/cwd/here/skip"}));
}

TEST(ServiceSettings, ExcludesByNameFileSystemAndBindMounts) {
  struct Row {
    const char* config;
    std::vector<std::string> names;
    std::vector<std::string> fileSystems;  // empty: the default list
    bool followBindMounts;
  };
  // A name given twice is kept once, at its first place. For follow_bind_mounts the last line
  // wins, so "no" followed by "yes" means yes.
  const Row rows[] = {
      {"", {}, {}, true},
      {"exclude_name = node_modules\nexclude_name = .git\nexclude_name = node_modules\n", {"node_modules", ".git"}, {}, true},
      {"exclude_fs = nfs4\nexclude_fs = fuse.sshfs\n", {}, {"nfs4", "fuse.sshfs"}, true},
      {"follow_bind_mounts = no\n", {}, {}, false},
      {"follow_bind_mounts = no\nfollow_bind_mounts = yes\n", {}, {}, true},
  };
  for (const Row& r : rows) {
    // A new folder for each row, so that no row can see the config text of the one before.
    ScopedConfigHome home;
    home.write(r.config);
    ServiceSettings s = resolveSettings(CommandLine{}, "/");
    EXPECT_EQ(s.scope.excludedNames, r.names) << r.config;
    EXPECT_EQ(s.scope.excludedFileSystems, r.fileSystems.empty() ? defaultExcludedFileSystems() : r.fileSystems)
        << r.config;
    EXPECT_EQ(s.scope.followBindMounts, r.followBindMounts) << r.config;
  }
  ScopedConfigHome home;
  home.write("exclude_fs =\nexclude_name = cache\n");
  CommandLine cl = parseCommandLine({"--exclude-name", "build", "--exclude-name=cache"});
  ServiceSettings s = resolveSettings(cl, "/");
  EXPECT_TRUE(s.scope.excludedFileSystems.empty()) << "an empty exclude_fs leaves no type out";
  // Names from both sources are joined without doubles. The config gives cache, the command line
  // build and cache again, and the result is cache, build.
  EXPECT_EQ(s.scope.excludedNames, (std::vector<std::string>{"cache", "build"}));
}

TEST(ServiceSettings, BadConfigFiles) {
  struct Row {
    const char* text;
    const char* says;
  };
  // Each row has its mistake on the first line and a piece of the message that tells the user what
  // to write instead. A bare name under exclude is answered with the exclude_name line that would
  // do the job.
  const Row rows[] = {
      {"root = relative\n", "root needs an absolute path"},
      {"colour = blue\n", "unknown key 'colour'"},
      {"exclude =\n", "exclude needs an absolute path"},
      {"exclude = node_modules\n", "'exclude_name = node_modules'"},
      {"exclude_name = a/b\n", "exclude_name needs a directory name"},
      {"exclude_name = ..\n", "exclude_name needs a directory name"},
      {"exclude_name =\n", "exclude_name needs a directory name"},
      {"exclude_fs = nfs nfs4\n", "one file-system type"},
      {"follow_bind_mounts = maybe\n", "yes or no, not 'maybe'"},
  };
  for (const Row& r : rows) {
    ScopedConfigHome home;
    home.write(r.text);
    try {
      resolveSettings(CommandLine{}, "/");
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(":1: "), std::string::npos) << e.what();
    }
  }
  // The command line applies the same rules to names as the config file, but reports them as a
  // UsageError from the parser, before any settings are resolved.
  for (const char* bad : {"a/b", "", ".", ".."})
    EXPECT_THROW(parseCommandLine({"--exclude-name", bad}), UsageError) << bad;
  ScopedConfigHome home;
  CommandLine cl;
  cl.configFile = home.dir() + "/missing";
  // A missing file is fine at the default place, as the defaults test shows, but not when the user
  // named it: running on defaults would then hide a mistyped path.
  EXPECT_THROW(resolveSettings(cl, "/"), std::runtime_error) << "an explicit config file must exist";
  // A pipe with no writer: reading it would wait for ever.
  cl.configFile = home.dir() + "/pipe";
  ASSERT_EQ(::mkfifo(cl.configFile->c_str(), 0600), 0);
  EXPECT_THROW(resolveSettings(cl, "/"), std::runtime_error) << "a pipe is no config file";
}

TEST(StatusReport, StateAndTheExcludesInForce) {
  StatusFacts f;
  f.scope.roots = {"/"};
  f.scope.excludedPaths = {"/tmp", "/proc"};
  std::string text = formatStatus(f);
  // The leading newline in the searched texts ties each one to the start of a line, so a label
  // inside another line cannot match. Facts left at their defaults mean a scan under way with
  // nothing found yet.
  EXPECT_NE(text.find("\nstate: scanning (0 entries so far)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexcludes: /tmp, /proc\nexcluded names: (none)\nexcluded file systems: (default) proc, sysfs,"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\nbind mounts: followed\n"), std::string::npos) << text;
  // The line about root problems appears only when there are some.
  EXPECT_EQ(text.find("root problems"), std::string::npos) << text;

  f.loadingIndexFile = true;
  f.scope.excludedNames = {"node_modules", ".git"};
  f.scope.excludedFileSystems = {"nfs4"};
  f.scope.followBindMounts = false;
  f.rootProblems = {"root /gone: No such file or directory"};
  text = formatStatus(f);
  EXPECT_NE(text.find("\nstate: loading the index file\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nroots: /\nroot problems: root /gone: No such file or directory\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexcluded names: node_modules, .git\nexcluded file systems: nfs4\nbind mounts: not entered\n"),
            std::string::npos) << text;
  // loadingIndexFile is still true from above, so both flags are set here and the report has to
  // choose.
  f.ready = true;
  EXPECT_NE(formatStatus(f).find("\nstate: ready\n"), std::string::npos) << "ready wins over a stale loading flag";
}

std::string fileText(const std::string& path) {
  // Opened as binary so that the byte counts compared with the log limit are those on disk. A file
  // that does not exist reads as empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts occurrences of part that do not overlap, which equals the number of lines when part
// stands once in each. part must not be empty, as the search would then find the same place for
// ever.
size_t linesOf(const std::string& text, std::string_view part) {
  size_t lines = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++lines;
  return lines;
}

TEST(Logger, AFileGrownPastItsLimitIsMovedAsideAndBegunAgain) {
  testing::TempDir tmp;
  const std::string path = tmp / "trovex.log";
  Logger log;
  log.redirect(openLogFile(path, 1000));
  // Each message alone is 46 to 48 bytes, so 300 of them come to more than 13,000 and the limit of
  // 1000 is passed many times over. Only the current file and one older one are looked at
  // afterwards.
  for (int i = 0; i < 300; ++i) log.log("line " + std::to_string(i) + std::string(40, '.'));
  std::string now = fileText(path), old = fileText(path + ".old");
  EXPECT_LE(now.size(), 1000u);
  EXPECT_LE(old.size(), 1000u);
  // A file is set aside when the next line would not fit, so what is left unused is less than a
  // line, here under 100 bytes.
  EXPECT_GT(old.size(), 900u) << "rotated only when full";
  EXPECT_NE(now.find("line 299."), std::string::npos) << "the newest line is in the file";
  // Each line holds " line " once and ends in one newline. A line torn by the move, or missing its
  // beginning or end, would make the two counts differ.
  EXPECT_EQ(linesOf(now + old, "\n"), linesOf(now + old, " line ")) << "whole lines only";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The path now names a file begun by a rotation, so this shows that later files are as private
  // as the first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, AComplaintRepeatedIsWrittenOnceAMinuteWithItsCount) {
  testing::TempDir tmp;
  const std::string path = tmp / "trovex.log";
  // The logger reads this variable through the lambda below, so time stands still until the test
  // moves it and the minute can be tested without waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Logger log([&now] { return now; });
  log.redirect(openLogFile(path, 1u << 20));
  // Complaints are grouped by their second argument, not by who caused them. The 20000 connections
  // differ but the reason is the same, so the first is written and 19999 are only counted.
  for (int i = 0; i < 20000; ++i) log.complain("connection " + std::to_string(i), "bad frame; closing");
  // A different reason has its own count, so it is written at once although the other one is being
  // held back. That makes two lines in all.
  log.complain("connection 9", "no valid CLIENT_HELLO; closing");
  std::string text = fileText(path);
  EXPECT_EQ(linesOf(text, "\n"), 2u) << text;
  EXPECT_NE(text.find(" connection 0: bad frame; closing\n"), std::string::npos) << text;

  now += std::chrono::seconds(30);
  log.flushComplaints();
  EXPECT_EQ(linesOf(fileText(path), "\n"), 2u) << "not before the minute is over";
  // 30 and 31 seconds make 61, just past the minute, so the held count is due at this flush.
  now += std::chrono::seconds(31);
  log.flushComplaints();
  text = fileText(path);
  EXPECT_NE(text.find(" 19999 more in the minute after the last such line: bad frame; closing\n"), std::string::npos)
      << text;
  // One line was added, for the bad frames. The other reason came up once and was written then, so
  // there is no count to report for it.
  EXPECT_EQ(linesOf(text, "\n"), 3u) << "nothing held back, nothing to tell";
  log.complain("connection 20001", "bad frame; closing");
  EXPECT_NE(fileText(path).find(" connection 20001: bad frame; closing\n"), std::string::npos)
      << "a new minute begins with the complaint itself";
}

bool readableWithin(int fd, int ms) {
  // poll returns 1 when the descriptor has something to report, 0 when the time runs out and -1 on
  // failure; the last two both count as not readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(FreedMemoryRelease, ReleasesAtOnceThenPutsOffOneReleaseForABurst) {
  std::atomic<int> releases{0};
  constexpr auto kPause = std::chrono::milliseconds(500);
  FreedMemoryRelease release([&] { ++releases; }, kPause);
  auto first = std::chrono::steady_clock::now();
  release.afterFreeing();
  EXPECT_EQ(releases, 1) << "the first release is not put off";
  for (int i = 0; i < 5; ++i) release.afterFreeing();
  // Everything up to here must fall within 500 ms. On a busy machine the thread may have been held
  // up longer, and then one of the calls may rightly have released at once, so the counts below
  // would prove nothing.
  if (std::chrono::steady_clock::now() - first >= kPause) GTEST_SKIP() << "this thread waited longer than the pause";
  EXPECT_EQ(releases, 1) << "within the pause nothing is released at once";
  // The long limit allows for a slow machine; a timer that works ends the wait after about the
  // pause.
  ASSERT_TRUE(readableWithin(release.timer(), 10000)) << "the last of the burst is followed by a release";
  // The descriptor becoming readable releases nothing by itself. The event loop that watches it,
  // played by the test here, has to call onTimer for the release put off.
  release.onTimer();
  EXPECT_EQ(releases, 2) << "one release for the whole burst";
  // Waiting 800 ms does two jobs: it shows that the timer is not armed again, and it lets the 500
  // ms pause after the last release run out, which the next call needs to release at once.
  EXPECT_FALSE(readableWithin(release.timer(), 800)) << "nothing more was put off";
  release.afterFreeing();
  EXPECT_EQ(releases, 3) << "after a pause with no release, one comes at once again";
}

// The ids are all 0 because these lists are never rendered; only their number matters, as it sets
// the size the cache counts.
std::shared_ptr<const ResultList> listOf(size_t ids) {
  auto list = std::make_shared<ResultList>();
  list->ids.assign(ids, 0);
  return list;
}

// Flags and directories are fixed, so keys from here differ by session and text alone.
QueryKey key(uint64_t session, const std::string& text) { return QueryKey{session, 16, text, "", ""}; }

TEST(ResultCache, FewListsPerSession) {
  // The first limit is the byte budget, set at 1 GiB so that it plays no part, and the second is
  // the number of lists one session may keep.
  ResultCache cache(ResultCache::Limits{1u << 30, 2});
  cache.insert(key(1, "a"), listOf(1));
  cache.insert(key(2, "a"), listOf(1));
  cache.insert(key(1, "b"), listOf(1));
  ASSERT_NE(cache.find(key(1, "a")), nullptr);  // now more recent than (1, "b")
  cache.insert(key(1, "c"), listOf(1));
  EXPECT_EQ(cache.find(key(1, "b")), nullptr) << "the session's least recently used list goes";
  EXPECT_NE(cache.find(key(1, "a")), nullptr);
  EXPECT_NE(cache.find(key(1, "c")), nullptr);
  EXPECT_NE(cache.find(key(2, "a")), nullptr) << "other sessions keep theirs";
  // Two lists of session 1, a and c, and one of session 2: the limit of 2 is per session, not for
  // the cache as a whole.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ResultCache, AnEndedSessionsListsGoAndCountAsReleased) {
  ResultCache cache;
  cache.insert(key(1, "a"), listOf(1000));
  cache.insert(key(2, "a"), listOf(10));
  cache.insert(key(1, "b"), listOf(1000));
  size_t before = cache.bytes();
  // Fetching the count also sets it back to zero, so the call after endSession reports that
  // session's lists and nothing from before.
  cache.releaseIdle();
  cache.endSession(1);
  EXPECT_EQ(cache.find(key(1, "a")), nullptr);
  EXPECT_EQ(cache.find(key(1, "b")), nullptr);
  EXPECT_NE(cache.find(key(2, "a")), nullptr) << "other sessions keep theirs";
  EXPECT_EQ(cache.size(), 1u);
  // What is reported must equal the drop in bytes(): the two lists of session 1, with what the
  // cache adds for each.
  EXPECT_EQ(cache.releaseIdle(), before - cache.bytes());
  cache.endSession(3);  // a session without lists
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ResultCache, ByteBudgetEvictsLeastRecentlyUsed) {
  const size_t ids = 1000;  // about 4 KB a list
  // Room for three lists of 1000 ids, with up to 512 bytes each for what the cache counts beyond
  // the ids. At 4 bytes an id that is 13,536 bytes, and a fourth list would bring the ids alone to
  // 16,000.
  ResultCache cache(ResultCache::Limits{3 * ids * sizeof(EntryId) + 3 * 512, 100});
  for (uint64_t s = 1; s <= 3; ++s) cache.insert(key(s, "q"), listOf(ids));
  EXPECT_EQ(cache.size(), 3u);
  // Looking a list up counts as a use. Session 1 was inserted first, but after this session 2 is
  // the oldest and is the one to go.
  cache.find(key(1, "q"));
  cache.insert(key(4, "q"), listOf(ids));
  EXPECT_EQ(cache.find(key(2, "q")), nullptr);
  EXPECT_NE(cache.find(key(1, "q")), nullptr);
  EXPECT_LE(cache.bytes(), 3 * ids * sizeof(EntryId) + 3 * 512);

  // One list over the whole budget is still kept, alone.
  cache.insert(key(9, "huge"), listOf(100 * ids));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.find(key(9, "huge")), nullptr);
}

TEST(ResultCache, ListsUnusedForTheIdleLimitGoWithWhatTheyHold) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ResultCache cache(ResultCache::Limits{1u << 30, 4, std::chrono::minutes(10)}, [&now] { return now; });
  auto held = std::make_shared<ResultList>();
  held->index = std::make_shared<const Index>();  // an index kept alive only by its list
  std::weak_ptr<const Index> index = held->index;
  // The list is moved in so that the test keeps no reference of its own; otherwise the index could
  // not expire when the cache drops the list.
  cache.insert(key(1, "a"), std::move(held));
  now += std::chrono::minutes(6);
  ASSERT_NE(cache.find(key(1, "a")), nullptr) << "a list in use is kept";
  cache.insert(key(2, "b"), listOf(1));
  now += std::chrono::minutes(9);
  EXPECT_NE(cache.find(key(2, "b")), nullptr) << "9 minutes after the last use";
  // Now at 17 minutes. (1, a) was last used at 6, so 11 minutes ago and over the limit of 10,
  // while (2, b) was found at 15 and stays.
  now += std::chrono::minutes(2);
  cache.insert(key(3, "c"), listOf(1));
  EXPECT_EQ(cache.size(), 2u) << "11 minutes unused: (1, a) goes";
  EXPECT_EQ(cache.find(key(1, "a")), nullptr);
  EXPECT_TRUE(index.expired()) << "and the index it held with it";
  now += std::chrono::minutes(11);
  // The list asked for is itself 11 minutes old, and a lookup must not revive it: idle lists are
  // dropped before the key is searched. (2, b), unused for 13 minutes, goes in the same call.
  EXPECT_EQ(cache.find(key(3, "c")), nullptr) << "a find lets idle lists go too";
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ResultCache, ReleaseIdleLetsIdleListsGoAndCountsWhatWent) {
  // Called by a timer, so that a service nobody asks lets go of its lists:
  // the count says when handing memory back is worth it.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const size_t ids = 1000;
  ResultCache cache(ResultCache::Limits{2 * ids * sizeof(EntryId) + 2 * 512, 100, std::chrono::minutes(10)},
                    [&now] { return now; });
  cache.insert(key(1, "a"), listOf(ids));
  cache.insert(key(2, "a"), listOf(ids));
  EXPECT_EQ(cache.releaseIdle(), 0u) << "nothing idle, nothing pushed out";
  // Both lists hold the same number of ids, so half the total is the size of one.
  const size_t one = cache.bytes() / 2;
  // The budget has room for two such lists, so the third pushes one out. Its bytes stay on the
  // count until the next releaseIdle reports them.
  cache.insert(key(3, "a"), listOf(ids));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.releaseIdle(), one) << "a list pushed out counts";
  now += std::chrono::minutes(11);
  const size_t held = cache.bytes();
  EXPECT_EQ(cache.releaseIdle(), held) << "idle lists go without a search";
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.releaseIdle(), 0u) << "counted once";
}

TEST(ResultCache, AnIndexReplacedCountsForTheListsThatKeepIt) {
  const size_t budget = 1u << 20;
  ResultCache cache(ResultCache::Limits{budget, 100});
  auto listOn = [](std::shared_ptr<const Index> index, size_t indexBytes) {
    auto list = std::make_shared<ResultList>();
    list->ids.assign(10, 0);
    list->indexBytes = indexBytes;
    // The generation has to be read before the index is moved into the list on the next line, as
    // the pointer is empty after that.
    list->indexGeneration = index->generation();
    list->index = std::move(index);
    return list;
  };
  auto old = std::make_shared<const Index>();
  std::weak_ptr<const Index> oldKept = old;
  // Each list claims an index of 2 MiB against a budget of 1 MiB. If the index in use were
  // counted, the two lists could not stay together.
  cache.insert(key(1, "a"), listOn(old, 2 * budget));
  cache.insert(key(2, "a"), listOn(old, 2 * budget));
  EXPECT_EQ(cache.size(), 2u) << "the index in use counts for nothing";
  EXPECT_LT(cache.bytes(), budget);

  auto fresh = std::make_shared<const Index>();
  // A list from a newer index tells the cache that the old one has been replaced. The old index
  // now lives for its lists alone, so its 2 MiB count against them and both are dropped.
  cache.insert(key(3, "a"), listOn(fresh, 2 * budget));
  EXPECT_EQ(cache.size(), 1u) << "the replaced index is over the budget: its lists go";
  EXPECT_NE(cache.find(key(3, "a")), nullptr);
  // The test's own reference has to go first; after that only lists still in the cache could keep
  // the index alive.
  old.reset();
  EXPECT_TRUE(oldKept.expired()) << "and the index with them";
  EXPECT_LT(cache.bytes(), budget);

  // A list from an index older than the one in use, inserted late, counts it.
  auto older = std::make_shared<Index>();
  auto late = listOn(older, budget / 2);
  // This index was made last, so its own generation would not mark it as old. Setting 0 in the
  // list puts it behind the one in use, and half the budget is small enough for the list to be
  // kept and counted.
  late->indexGeneration = 0;
  cache.insert(key(4, "a"), late);
  EXPECT_GE(cache.bytes(), budget / 2);
}

TEST(ResultCache, KeysDifferByEveryPart) {
  ResultCache cache;
  QueryKey base{1, 16, "t", "/i", "/e"};
  cache.insert(base, listOf(1));
  QueryKey other = base;
  // Each pass starts again from base and changes a single part, so a part left out of the
  // comparison shows up as a hit under its number.
  for (int part = 0; part < 5; ++part) {
    other = base;
    if (part == 0) other.sessionId = 2;
    if (part == 1) other.flags = 8;
    if (part == 2) other.text = "u";
    if (part == 3) other.includeDir = "/j";
    if (part == 4) other.excludeDir = "/f";
    EXPECT_EQ(cache.find(other), nullptr) << part;
  }
  EXPECT_NE(cache.find(base), nullptr);
}

// A hand-built index: /r with files f0..f(n-1) and a directory d holding g.
Index smallIndex(int files) {
  Index index;
  EntryId root = index.addRoot("/r");
  for (int i = 0; i < files; ++i) {
    char name[16];
    // Padding with zeros makes the names sort by number as long as there are at most 1000 files. A
    // search for "txt" hits every file and g.txt, so files + 1 in all, but not the directory d.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    index.addEntry(root, name, false);
  }
  EntryId d = index.addEntry(root, "d", true);
  index.addEntry(d, "g.txt", false);
  return index;
}

struct Page {
  // Stays -1 when no frame arrived, which tells that case from a list with no hits.
  int64_t total = -1;
  std::vector<std::string> paths;
  size_t frames = 0;
};

// Plays the client: gets the list for the request, lets the responder send one page of it and
// decodes what was sent. Paths are joined in the order of the frames, so a page split over several
// frames reads as one.
Page fetch(SearchResponder& responder, const protocol::FindRequest& request) {
  Page page;
  auto list = responder.resultList(request);
  responder.sendPage(*list, request.startIndex, request.pageSize, [&](std::string_view bytes) {
    // One call may bring several frames. splitFrame reports how many bytes the first one took, and
    // those are cut off until nothing is left.
    while (!bytes.empty()) {
      protocol::FrameView view;
      size_t used = 0;
      // An ASSERT in here leaves the lambda, not fetch: the test is marked as failed and fetch
      // still returns what it had gathered.
      ASSERT_EQ(protocol::splitFrame(bytes, protocol::kMaxReplyFrameBytes, view, used), protocol::DecodeStatus::Ok);
      protocol::ResultFrame r;
      ASSERT_EQ(protocol::decodeResult(view.payload, view.type == protocol::FrameType::Result, r),
                protocol::DecodeStatus::Ok);
      page.total = r.total;
      page.paths.insert(page.paths.end(), r.paths.begin(), r.paths.end());
      ++page.frames;
      bytes.remove_prefix(used);
    }
  });
  return page;
}

protocol::FindRequest request(uint64_t session, int32_t start, int32_t pageSize, const std::string& text = "txt") {
  protocol::FindRequest r;
  r.sessionId = session;
  r.startIndex = start;
  r.pageSize = pageSize;
  r.searchText = text;
  return r;
}

TEST(IndexOwner, ALiveUpdateGetsInWhileSearchesOverlapWithoutEnd) {
  IndexOwner owner;
  owner.install(smallIndex(1));
  // Readers that always overlap: at any moment at least one holds the index.
  // A writer waiting behind them must still get in, well before they give up.
  std::atomic<bool> written{false};
  std::atomic<bool> readersGaveUp{false};
  auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // The readers start 0 to 3 ms apart and hold the index for 4 ms each, so before one lets go
    // another already has it.
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(r));
      while (!written.load()) {
        if (std::chrono::steady_clock::now() > giveUpAt) {
          readersGaveUp = true;
          return;
        }
        // access lives to the end of the loop body, so the index stays locked for reading during
        // the sleep.
        IndexOwner::ReadAccess access = owner.read();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With a lock that let new readers pass a waiting writer, this call would return only once the
  // readers had given up after 10 seconds, and their flag would show it.
  owner.mutate([](Index& index) { index.addEntry(index.findPath("/r"), "new.txt", false); });
  // Set only after mutate is back, as this is what ends the readers. Set earlier, it would clear
  // the way for the writer and the test would prove nothing.
  written = true;
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(readersGaveUp.load()) << "the writer waited until the readers stopped";
}

TEST(SearchResponder, ListStaysTheSameWhileTheIndexChanges) {
  IndexOwner owner;
  owner.install(smallIndex(5));
  ResultCache cache;
  SearchResponder responder(owner, cache);

  Page first = fetch(responder, request(1, 0, 2));
  ASSERT_EQ(first.total, 6);
  EXPECT_EQ(first.paths, (std::vector<std::string>{"/r/d/g.txt", "/r/f000.txt"}));

  // One hit leaves the index and one comes in between two pages of session 1. Both lie beyond the
  // first page, so paging over the live index would show the difference.
  owner.mutate([](Index& index) {
    index.removeEntry(index.findPath("/r/f001.txt"));
    index.addEntry(index.findPath("/r"), "new.txt", false);
  });
  // The same session paging on sees its list: the removed entry still renders.
  Page rest = fetch(responder, request(1, 2, 10));
  EXPECT_EQ(rest.total, 6);
  EXPECT_EQ(rest.paths, (std::vector<std::string>{"/r/f001.txt", "/r/f002.txt", "/r/f003.txt", "/r/f004.txt"}));
  // A new session, and a new first page, see the index as it is now.
  for (uint64_t session : {2, 1}) {
    Page fresh = fetch(responder, request(session, 0, 10));
    // Still 6 as one entry went and one came, so the total alone proves nothing; the paths checked
    // below do.
    EXPECT_EQ(fresh.total, 6);
    EXPECT_EQ(fresh.paths.back(), "/r/new.txt");
    EXPECT_EQ(std::count(fresh.paths.begin(), fresh.paths.end(), "/r/f001.txt"), 0);
  }
}

TEST(SearchResponder, SessionsAskingTheSameOfAnUnchangedIndexShareOneList) {
  IndexOwner owner;
  owner.install(smallIndex(5));
  ResultCache cache;
  SearchResponder responder(owner, cache);
  int searches = 0;
  // The callback runs after a search that made a new list, so counting its calls counts the
  // searches done.
  responder.afterSearches([&] { ++searches; });
  auto first = responder.resultList(request(1, 0, 2));
  auto second = responder.resultList(request(2, 0, 2));
  // The pointers are compared, not the contents: both sessions must hold the very same object.
  EXPECT_EQ(first, second) << "one list, not a copy per client";
  EXPECT_EQ(responder.resultList(request(2, 2, 2)), first) << "the later pages of either session";
  EXPECT_EQ(searches, 1) << "memory is handed back after a list made afresh, not after one shared or kept";
  owner.mutate([](Index& index) { index.addEntry(index.findPath("/r"), "new.txt", false); });
  auto third = responder.resultList(request(3, 0, 2));
  EXPECT_NE(third, first) << "a changed index gets its own";
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(third->ids.size(), first->ids.size() + 1);
}

TEST(SearchResponder, SessionsAskingTheSameAtOnceWaitForOneList) {
  // Clients that ask at the same moment, before any list is made, must not
  // each make their own: a list is 4 bytes a hit, held while its client reads.
  IndexOwner owner;
  // So many files make the search take long enough for the other clients to arrive while the first
  // is still at it.
  owner.install(smallIndex(200000));
  ResultCache cache;
  SearchResponder responder(owner, cache);
  constexpr int kClients = 8;
  std::vector<std::shared_ptr<const ResultList>> lists(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each thread reports in and spins until all eight are there, so the requests start as close
      // together as threads allow.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      // Each thread writes to its own element of a vector that no longer changes size, so no lock
      // is needed; the joins come before the reading.
      lists[static_cast<size_t>(c)] = responder.resultList(request(static_cast<uint64_t>(c + 1), 0, 10));
    });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 1; c < kClients; ++c) EXPECT_EQ(lists[static_cast<size_t>(c)], lists[0]) << "client " << c;
  EXPECT_EQ(lists[0]->ids.size(), 200001u);
}

TEST(SearchResponder, ListOfAReplacedIndexStillRenders) {
  IndexOwner owner;
  owner.install(smallIndex(3));
  ResultCache cache;
  SearchResponder responder(owner, cache);
  // One path of four is taken, so the list is kept for the pages to come, and with it the index it
  // was made from.
  fetch(responder, request(1, 0, 1));
  owner.install(Index());  // e.g. a compaction: ids of the old index mean nothing in the new one
  // The index in use is now empty, so these paths can come only from the list kept for session 1.
  Page rest = fetch(responder, request(1, 1, 10));
  EXPECT_EQ(rest.paths, (std::vector<std::string>{"/r/f000.txt", "/r/f001.txt", "/r/f002.txt"}));
}

TEST(SearchResponder, PagesOfShortAndLongListsJoinUpToTheWholeList) {
  // Up to 4096 hits the paths are rendered with the search, up to 8 MiB of
  // them in parts after it, beyond that page by page from the index: all
  // must page the same way.
  for (int files : {40, 6000}) {
    IndexOwner owner;
    owner.install(smallIndex(files));
    ResultCache cache;
    SearchResponder responder(owner, cache);
    Page whole = fetch(responder, request(1, 0, files + 1));
    ASSERT_EQ(whole.total, files + 1);
    ASSERT_EQ(whole.paths.size(), static_cast<size_t>(files + 1));
    // That page took the list whole: no later page needs it kept.
    EXPECT_EQ(cache.size(), 0u);
    std::vector<std::string> joined;
    const int32_t pageSize = files / 3;
    // The last hit has the index files, hence the "<=". With 40 files the pages are 13 long and
    // start at 0, 13, 26 and 39, the last holding 2 paths; with 6000 they are 2000 long and the
    // last holds 1.
    for (int32_t start = 0; start <= files; start += pageSize) {
      Page page = fetch(responder, request(2, start, pageSize));
      EXPECT_EQ(page.total, files + 1);
      joined.insert(joined.end(), page.paths.begin(), page.paths.end());
    }
    EXPECT_EQ(joined, whole.paths) << files << " files";
    // A later page of a list not kept is searched afresh, with the same answer.
    Page again = fetch(responder, request(1, pageSize, pageSize));
    EXPECT_EQ(again.paths, std::vector<std::string>(whole.paths.begin() + pageSize, whole.paths.begin() + 2 * pageSize));
  }
}

// Two spellings of a directory must give one key, or the same search would be made and kept twice.
// Doubled and trailing slashes are dropped, and the root stays the root however many slashes it is
// written with.
TEST(SearchResponder, DirectoriesInTheKeyAreNormalised) {
  protocol::FindRequest a = request(1, 0, 1), b = request(1, 0, 1);
  a.includeDir = "/x//y/";
  b.includeDir = "/x/y";
  a.excludeDir = "/";
  b.excludeDir = "//";
  EXPECT_EQ(SearchResponder::keyOf(a, SearchResponder::optionsOf(a)),
            SearchResponder::keyOf(b, SearchResponder::optionsOf(b)));
}

// The first ten paths of a search for text over index.
Page firstPageOf(Index index, const std::string& text) {
  IndexOwner owner;
  owner.install(std::move(index));
  ResultCache cache;
  SearchResponder responder(owner, cache);
  return fetch(responder, request(1, 0, 10, text));
}

TEST(SearchResponder, PathsOverTheLimitAreLeftOutOfTheList) {
  Index index;
  EntryId at = index.addRoot("/deep");
  std::string name(250, 'n');
  // The length of "/deep". Each directory adds a slash and 250 bytes, and the loop stops once the
  // directory's own path is over the limit, so anything below it is over too.
  size_t length = 5;
  while (length <= protocol::kMaxResultPathBytes) {
    at = index.addEntry(at, name, true);
    length += 1 + name.size();
  }
  index.addEntry(at, "leaf.txt", false);
  index.addEntry(index.findPath("/deep"), "short.txt", false);
  Page page = firstPageOf(std::move(index), "txt");
  // The long path is missing from the total as well, not just from the page, so a client never
  // waits for a hit it cannot get.
  EXPECT_EQ(page.total, 1);
  EXPECT_EQ(page.paths, std::vector<std::string>{"/deep/short.txt"});
}

TEST(SearchResponder, PathsOverTheLimitLeaveLongListsInAnyPartOfThem) {
  // Lists of every kind the paths are checked or rendered for in their own
  // way (few hits; many; many with paths of over 8 MiB in all): chains of
  // directories whose deepest file is over the limit, and whose file halfway
  // down is not, lie before, among and after the other hits, so that a list
  // cut into parts has some near the cuts.
  const std::string longRoot = "/r/" + std::string(240, 'r');
  // One case for each kind of list. 3000 files stay under 4096 hits and 9000 are over. In the last
  // case the root has 243 bytes and each file adds 11, so 40000 paths of 254 bytes make about 10.2
  // million bytes, more than 8 MiB.
  for (auto [files, rootPath] : std::vector<std::pair<int, std::string>>{{3000, "/r"}, {9000, "/r"}, {40000, longRoot}}) {
    Index index;
    const EntryId root = index.addRoot(rootPath);
    const std::string name(250, 'n');
    std::vector<std::string> expected;
    // Builds a chain of directories below top until the path passes the limit. half.txt goes in
    // once, at the first directory beyond half the limit, and is expected; deep.txt lies below a
    // directory already too long and is not.
    auto addChain = [&](const std::string& top) {
      EntryId at = index.addEntry(root, top, true);
      std::string path = rootPath + "/" + top;
      bool half = false;
      while (path.size() <= protocol::kMaxResultPathBytes) {
        if (!half && path.size() > protocol::kMaxResultPathBytes / 2) {
          index.addEntry(at, "half.txt", false);
          expected.push_back(path + "/half.txt");
          half = true;
        }
        // at and path have to move on together, as path is what decides where the chain ends and
        // which path is expected.
        at = index.addEntry(at, name, true);
        path += "/" + name;
      }
      index.addEntry(at, "deep.txt", false);
    };
    addChain("a");
    for (int i = 0; i < files; ++i) {
      char file[16];
      std::snprintf(file, sizeof file, "f%05d.txt", i);
      index.addEntry(root, file, false);
      expected.push_back(rootPath + "/" + file);
      if (i == files / 2) addChain(std::string("f") + file);  // sorts right after the file of that name
    }
    addChain("z");
    // Results come in path order, but the entries were added chain by chain and file by file.
    std::sort(expected.begin(), expected.end());

    IndexOwner owner;
    owner.install(std::move(index));
    ResultCache cache;
    SearchResponder responder(owner, cache);
    // The three chains add one expected hit each, so there are files + 3 and a page of files + 10
    // takes them all.
    Page whole = fetch(responder, request(1, 0, files + 10));
    EXPECT_EQ(whole.total, static_cast<int64_t>(expected.size())) << files << " files";
    EXPECT_EQ(whole.paths, expected) << files << " files";
    std::vector<std::string> joined;
    for (int32_t start = 0; start < whole.total; start += 2000) {
      // Another session than the one above, paging in steps that do not divide the total: 3003,
      // 9003 and 40003 hits each end in a page of 3 or, for the first two, after a part page of
      // 1003.
      Page page = fetch(responder, request(2, start, 2000));
      joined.insert(joined.end(), page.paths.begin(), page.paths.end());
    }
    EXPECT_EQ(joined, expected) << files << " files, in pages";
  }
}

TEST(SearchResponder, PathsBelowTheRootSlashAndAtTheLimit) {
  // Under "/" a path is "/" and the names; siblings share their parent's
  // path, cousins do not. A path of exactly the limit is kept, one byte more is not.
  Index index;
  EntryId root = index.addRoot("/");
  EntryId a = index.addEntry(root, "a", true);
  index.addEntry(a, "one.txt", false);
  index.addEntry(a, "two.txt", false);
  index.addEntry(index.addEntry(a, "b", true), "three.txt", false);
  index.addEntry(root, "top.txt", false);
  EntryId at = root;
  size_t length = 0;
  const std::string name(250, 'n');
  // Goes one directory deeper only while at least 24 bytes remain below it for a file name after
  // the slash. So the name made next is long enough to end in "txt", and its length cannot fall
  // below zero.
  while (length + 1 + name.size() + 1 + 24 <= protocol::kMaxResultPathBytes) {
    at = index.addEntry(at, name, true);
    length += 1 + name.size();
  }
  // What the limit leaves for a name after the directory's path and one slash. fits has exactly
  // that many bytes, room - 3 times "x" and then "txt"; over has one more.
  const size_t room = protocol::kMaxResultPathBytes - length - 1;
  const std::string fits = std::string(room - 3, 'x') + "txt", over = "y" + fits;
  index.addEntry(at, fits, false);
  index.addEntry(at, over, false);
  Page page = firstPageOf(std::move(index), "txt");
  // Four short paths and the one exactly at the limit; the one a byte longer is not counted.
  ASSERT_EQ(page.total, 5);
  ASSERT_EQ(page.paths.size(), 5u);
  const std::string longest = page.paths[3];  // the n... directories sort before "top.txt"
  EXPECT_EQ(longest.size(), protocol::kMaxResultPathBytes);
  EXPECT_TRUE(longest.starts_with("/" + name + "/") && longest.ends_with(name + "/" + fits));
  // Taken out so that the four short paths can be compared as plain text, in their order.
  page.paths.erase(page.paths.begin() + 3);
  EXPECT_EQ(page.paths, (std::vector<std::string>{"/a/b/three.txt", "/a/one.txt", "/a/two.txt", "/top.txt"}));
}

}  // namespace
}  // namespace trovex
