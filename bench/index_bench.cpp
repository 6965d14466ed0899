// Micro benchmark of the index engine: a synthetic tree of a million entries,
// its memory, queries of every kind, compaction, saving and loading.
// Numbers only mean something from a Release build.
//
//   bench_index [--entries N] [--repeat N] [--only TEXT] [--scan DIR [--words W1,W2]]
//
// --only runs just the queries whose label holds TEXT (for profiling).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "trovex/index/index.h"
#include "trovex/index/index_file.h"
#include "trovex/index/query.h"
#include "trovex/index/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Deterministic names in the shape of a real disk: words, separators,
// numbers, extensions; 1 in 10000 names holds the rare word "quokka".
class NameGenerator {
 public:
  // Draws from next() in a fixed order, so adding or removing a draw here changes the names that
  // follow in the whole run. Results look like "lib", "doc-test" or "cache_net42".
  std::string dirName() {
    std::string n = word();
    if (next() % 3 == 0) {
      n += next() % 2 ? "-" : "_";
      n += word();
    }
    if (next() % 5 == 0) n += std::to_string(next() % 100);
    return n;
  }
  // Up to two further words follow the first, and one name in four starts with a capital, which
  // gives the case-sensitive query something to find. A result may read "Lib_test42.json".
  std::string fileName() {
    std::string n = next() % 4 == 0 ? capitalised(word()) : word();
    int parts = static_cast<int>(next() % 3);
    for (int i = 0; i < parts; ++i) {
      n += next() % 2 ? "_" : "-";
      n += word();
    }
    if (next() % 3 == 0) n += std::to_string(next() % 1000);
    // Drawn for files only, so a million entries with about 870,000 files hold roughly 87 of these
    // names.
    if (next() % 10000 == 0) n += "-quokka";
    static const char* ext[] = {".c", ".h", ".txt", ".py", ".so", ".png", ".html", ".json", ".md", ".gz",
                                ".cpp", ".js", ".xml", ".conf", ".mo", ""};
    n += ext[next() % (sizeof ext / sizeof *ext)];
    return n;
  }
  // A linear congruential step that relies on unsigned wrap-around at 64 bits. The shift keeps the
  // top 31 bits, because the low bits of such a generator repeat after short periods and callers
  // take small remainders.
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }

 private:
  std::string word() {
    static const char* words[] = {
        "lib",     "share",   "doc",     "include", "src",    "bin",      "local",   "python3", "dist",    "packages",
        "locale",  "man",     "icons",   "theme",   "config", "test",     "tests",   "data",    "util",    "core",
        "kernel",  "module",  "driver",  "net",     "sound",  "video",    "font",    "image",   "build",   "debug",
        "release", "cache",   "index",   "search",  "string", "list",     "array",   "vector",  "map",     "tree",
        "node",    "graph",   "parser",  "lexer",   "token",  "stream",   "buffer",  "file",    "path",    "dir",
        "main",    "helper",  "common",  "types",   "base",   "object",   "server",  "client",  "socket",  "thread",
        "process", "signal",  "event",   "timer",   "clock",  "date",     "time",    "user",    "group",   "access",
        "crypto",  "hash",    "random",  "math",    "float",  "integer",  "complex", "matrix",  "plot",    "chart",
        "readme",  "license", "changes", "news",    "todo",   "makefile", "cmake",   "meson",   "setup",   "install",
        "gnome",   "gtk",     "qt",      "kde",     "x11",    "wayland",  "mesa",    "vulkan",  "opengl",  "audio",
        "alsa",    "pulse",   "pipewire", "systemd", "udev",  "dbus",     "polkit",  "pam",     "ssl",     "tls",
        "http",    "json",    "yaml",    "xml",     "html",   "css",      "script",  "shell",   "bash",    "zsh",
        "perl",    "ruby",    "node",    "rust",    "go",     "java",     "android", "linux",   "posix",   "unicode",
        "latin",   "greek",   "cyrillic", "arabic", "hebrew", "emoji",    "color",   "palette", "style",   "layout"};
    // The array size sets the range, so words can be added freely. "node" is listed twice and
    // therefore comes up twice as often as the others.
    return words[next() % (sizeof words / sizeof *words)];
  }
  static std::string capitalised(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
    return s;
  }
  // The fixed seed makes every new generator repeat the same sequence, which keeps runs
  // comparable.
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// A tree of about `entries` entries in tree order: 13% directories, fan-out
// shrinking with depth.
trovex::Index buildIndex(size_t entries, NameGenerator& names) {
  trovex::Index index;
  trovex::EntryId root = index.addRoot("/bench");
  struct Pending {
    trovex::EntryId dir;
    int depth;
  };
  // An explicit stack of directories still to be filled, the root at depth 0. The last one pushed
  // is expanded next.
  std::vector<Pending> stack{{root, 0}};
  int part = 0;
  while (index.size() < entries) {
    if (stack.empty()) {
      // The tree died out: start another top-level part.
      std::string name = "part";
      // Counts up from part1, and "part" is not in the word list, so these names cannot collide
      // with generated ones under the root.
      name += std::to_string(++part);
      stack.push_back({index.addEntry(root, name, true), 1});
    }
    // Copied before the pop, since the element is gone afterwards and the pushes below may move
    // the storage.
    Pending p = stack.back();
    stack.pop_back();
    // Children sorted by name, as a scan gives them; directories queued.
    std::vector<std::pair<std::string, bool>> children;
    // The root and its direct subdirectories draw 40 children each, deeper ones 4 to 27.
    size_t fanout = p.depth < 2 ? 40 : 4 + names.next() % 24;
    for (size_t i = 0; i < fanout; ++i) {
      // At 15.5 children on average, 14% gives about 2.2 subdirectories per directory, so the tree
      // grows. From depth 8 on, 2% gives about 0.3, so each branch soon ends.
      bool isDir = names.next() % 100 < (p.depth < 8 ? 14 : 2);
      children.emplace_back(isDir ? names.dirName() : names.fileName(), isDir);
    }
    // Pairs compare by name and then by flag, false first. Where a file and a directory drew the
    // same name, the file lands in front and is the one unique() keeps, so a directory can end up
    // with fewer children than its fan-out.
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   children.end());
    // Depth first in name order: push the last directory first.
    std::vector<Pending> subdirs;
    for (const auto& [name, isDir] : children) {
      // Stops inside a directory too, so the tree does not run past the requested size by the rest
      // of a fan-out.
      if (index.size() >= entries) break;
      trovex::EntryId id = index.addEntry(p.dir, name, isDir);
      if (isDir) {
        // Adding the id gives every directory a different time, and the same one on each run.
        index.setDirectoryChangeTime(id, 1700000000000000000LL + id);
        subdirs.push_back({id, p.depth + 1});
      }
    }
    // Entries are added when their parent is expanded, so ids follow a
    // breadth-per-directory order; compaction below puts them in tree order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
  }
  return index;
}

struct Timing {
  double best, median;
};

// Reads and writes more memory than the caches hold, as the other programs
// running between two searches of a user do.
void evictCaches() {
  // Static, so the 64 MiB are allocated and filled once, at the first cold run, and reused by
  // later ones.
  static std::vector<char> other(64u << 20, 1);
  for (size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
}

// Runs the body `repeat` times and sorts the times. `repeat` must be at least 1, because the best
// time is read from the front of the list; main raises a smaller --repeat to 1.
Timing timeIt(int repeat, const std::function<void()>& body, bool cold = false) {
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    // Done before the clock starts, so the eviction itself is not counted.
    if (cold) evictCaches();
    Clock::time_point start = Clock::now();
    body();
    ms.push_back(msSince(start));
  }
  std::sort(ms.begin(), ms.end());
  // For 7 runs the median is the 4th time; for an even count it is the upper of the middle two,
  // such as the 3rd of 4.
  return {ms.front(), ms[ms.size() / 2]};
}

// Set by main before the first runQueries call. Matching is by exact letter case, and when it is
// empty all cases run.
std::string onlyLabel;

// Builds one table of cases and runs it on whichever index it is given, so the rows for the
// compacted and the changed index can be compared label by label.
void runQueries(const trovex::Index& index, int repeat, const char* title) {
  std::printf("\n%s (%zu entries, %zu appended)\n", title, index.liveCount(),
              index.size() - index.orderedEnd());
  std::printf("  %-34s %10s %10s %10s\n", "query", "hits", "best ms", "median ms");
  struct Case {
    const char* label;
    trovex::QueryOptions options;
  };
  auto opts = [](std::string text) {
    trovex::QueryOptions o;
    o.text = std::move(text);
    o.returnDirs = true;
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"selective word (quokka)", opts("quokka")});
  cases.push_back({"broad word (json)", opts("json")});
  cases.push_back({"very broad word (e)", opts("e")});
  cases.push_back({"two words AND (lib test)", opts("lib test")});
  {
    trovex::QueryOptions o = opts("quokka vulkan");
    o.matchAny = true;
    cases.push_back({"two words OR (quokka vulkan)", o});
  }
  cases.push_back({"miss (zzqqxx)", opts("zzqqxx")});
  {
    trovex::QueryOptions o = opts("test");
    o.wholeWord = true;
    cases.push_back({"whole word (test)", o});
  }
  {
    trovex::QueryOptions o = opts("Lib");
    o.caseSensitive = true;
    cases.push_back({"case sensitive (Lib)", o});
  }
  {
    trovex::QueryOptions o = opts("json");
    std::string dir = index.pathOf(index.findPath("/bench"));
    trovex::EntryId firstDir = trovex::kNoEntry;
    // Ids are tried in order from 1 and the loop stops at the first directory directly below
    // /bench. This also works after the live changes, as main removes files only.
    for (trovex::EntryId e = 1; e < index.size() && firstDir == trovex::kNoEntry; ++e)
      if (index.isDirectory(e) && index.parentOf(e) == index.findPath("/bench")) firstDir = e;
    o.setIncludeDir(index.pathOf(firstDir));
    cases.push_back({"include dir + word (json)", o});
    trovex::QueryOptions ex = opts("json");
    // Uses the directory of the case above, so the two rows apply opposite filters to the same
    // subtree.
    ex.setExcludeDir(o.includeDir());
    cases.push_back({"exclude dir + word (json)", ex});
  }
  cases.push_back({"pattern (*.json)", opts("*.json")});
  cases.push_back({"path word (lib/test)", opts("lib/test")});
  cases.push_back({"empty text (everything)", opts("")});
  for (const Case& c : cases) {
    if (!onlyLabel.empty() && std::string(c.label).find(onlyLabel) == std::string::npos) continue;
    // Built outside the timed body, so the figures cover the search alone and not the preparation
    // of the query.
    trovex::Query query(c.options);
    size_t hits = 0;
    Timing t = timeIt(repeat, [&] { hits = trovex::search(index, query).size(); });
    std::printf("  %-34s %10zu %10.2f %10.2f\n", c.label, hits, t.best, t.median);
  }
  // Rendering the paths of one page of results, as the service does.
  std::vector<trovex::EntryId> broad = trovex::search(index, trovex::Query(opts("json")));
  std::string out;
  Timing t = timeIt(repeat, [&] {
    // Without the clear each run would append to the last one's text. The string's capacity
    // normally stays, so the first run bears the cost of growing it.
    out.clear();
    for (size_t i = 0; i < std::min<size_t>(broad.size(), 1000); ++i) index.appendPath(broad[i], out);
  });
  std::printf("  %-34s %10zu %10.2f %10.2f\n", "render 1000 paths", std::min<size_t>(broad.size(), 1000), t.best,
              t.median);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 1000000;
  int repeat = 7;
  std::string scanDir;
  // Searched in the scanned tree, comma-separated.
  std::string scanWords = "readme,dicom,gcloud,compute iam,lib,zqxjvkwq";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that comes last, without its value, matches none of these branches and ends in the
    // usage message.
    if (a == "--entries" && i + 1 < argc) entries = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--scan" && i + 1 < argc) scanDir = argv[++i];
    else if (a == "--only" && i + 1 < argc) onlyLabel = argv[++i];
    else if (a == "--words" && i + 1 < argc) scanWords = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_index [--entries N] [--repeat N] [--only TEXT] [--scan DIR [--words W1,W2]]\n");
      return 2;
    }
  }
#ifndef NDEBUG
  std::printf("warning: built without NDEBUG; build Release for meaningful numbers\n");
#endif

  NameGenerator names;
  Clock::time_point start = Clock::now();
  trovex::Index raw = buildIndex(entries, names);
  double buildMs = msSince(start);
  start = Clock::now();
  trovex::Index index = raw.compacted();
  double compactMs = msSince(start);
  // Releases the uncompacted tree, so it does not take up memory during the queries.
  raw = trovex::Index();
  size_t nameBytes = index.nameArena().size();
  std::printf("entries                 %zu\n", index.liveCount());
  std::printf("build (addEntry)        %.1f ms\n", buildMs);
  std::printf("compacted()             %.1f ms\n", compactMs);
  std::printf("memory                  %zu bytes, %.1f bytes per entry (names %.1f)\n", index.memoryUsage(),
              static_cast<double>(index.memoryUsage()) / static_cast<double>(index.liveCount()),
              static_cast<double>(nameBytes) / static_cast<double>(index.liveCount()));

  runQueries(index, repeat, "Queries, index in tree order");

  // Live changes: removals and out-of-order additions, merged at query time.
  trovex::Index live = index.compacted();
  // Starts from the same seed as `names` and so repeats its draws; the "-late" ending below sets
  // the new names apart.
  NameGenerator more;
  size_t added = 0, removed = 0;
  // The first addition regrows the arrays that compaction sized exactly.
  start = Clock::now();
  live.addEntry(live.roots()[0], "first-late-addition", false);
  double firstMs = msSince(start);
  start = Clock::now();
  // The bound is read again on each pass and grows with the additions. For a million entries the
  // stride visits about 10,300 of them, so the limit of 10,000 additions is not reached.
  for (trovex::EntryId e = 1; e < live.size() && added < 10000; e += 97) {
    if (!live.isLive(e)) continue;
    if (live.isDirectory(e)) {
      std::string name = more.fileName();
      name += "-late";
      live.addEntry(e, name, false);
      ++added;
    } else if (e % 3 == 0) {
      // 97 leaves remainder 1 by 3, so every third visited id qualifies, 195 being the first. Only
      // files get here, so no removal takes a subtree with it.
      live.removeEntry(e);
      ++removed;
    }
  }
  double liveMs = msSince(start);
  std::printf("\nfirst addition after compaction  %.1f ms\n", firstMs);
  std::printf("%zu additions, %zu removals       %.1f ms\n", added, removed, liveMs);
  runQueries(live, repeat, "Queries after live changes");

  // A writable array, because mkdtemp replaces the X characters in place. The file path must be
  // built after that call.
  char dirTemplate[] = "/tmp/bench-index-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string file = std::string(dirTemplate) + "/index";
  Timing save = timeIt(3, [&] { trovex::saveIndex(index, file); });
  size_t fileSize = std::filesystem::file_size(file);
  std::string why;
  // The loaded index is dropped inside the body, so its release counts towards the time. A failed
  // load is printed and the run goes on.
  Timing load = timeIt(3, [&] {
    if (!trovex::loadIndex(file, why)) std::printf("load failed: %s\n", why.c_str());
  });
  std::printf("\nsave                    %.1f ms (best %.1f), %zu bytes\n", save.median, save.best, fileSize);
  std::printf("load                    %.1f ms (best %.1f)\n", load.median, load.best);
  std::filesystem::remove_all(dirTemplate);

  if (!scanDir.empty()) {
    trovex::ScanOptions options;
    options.scope.roots = {scanDir};
    trovex::ScanProgress progress;
    start = Clock::now();
    trovex::Index scanned = trovex::scanTree(options, progress, {});
    double scanMs = msSince(start);
    std::printf("\nscan %s: %zu entries, %llu directories, %llu errors in %.1f ms, %.1f bytes per entry\n",
                scanDir.c_str(), scanned.liveCount(), static_cast<unsigned long long>(progress.directories.load()),
                static_cast<unsigned long long>(progress.errors.load()), scanMs,
                static_cast<double>(scanned.memoryUsage()) / static_cast<double>(std::max<size_t>(1, scanned.liveCount())));
    std::printf("  %-34s %10s %10s %10s %10s %10s\n", "query", "hits", "best ms", "median ms", "cold ms",
                "blocks read");
    // For "readme,lib" the pieces start at 0 and 7. After the last one find() gives npos, min()
    // turns that into the length 10, and `at` becomes 11, which ends the loop. Blanks stay, so
    // "compute iam" is one query.
    for (size_t at = 0; at < scanWords.size();) {
      size_t comma = std::min(scanWords.find(',', at), scanWords.size());
      trovex::QueryOptions o;
      o.text = scanWords.substr(at, comma - at);
      o.returnDirs = true;
      at = comma + 1;
      trovex::Query query(o);
      size_t hits = 0;
      Timing t = timeIt(repeat, [&] { hits = trovex::search(scanned, query).size(); });
      // Same query with the caches evicted before each run; only its median is printed, next to
      // the warm figures.
      Timing cold = timeIt(repeat, [&] { hits = trovex::search(scanned, query).size(); }, true);
      // The share of the name arena the filter lets a scan for the word read.
      const trovex::NameFilter& filter = scanned.nameFilter();
      // The percentage of filter blocks that may hold the text: 5 of 200 prints as 2.50%. The
      // max() avoids dividing by zero when there are no blocks.
      double share = 100.0 * static_cast<double>(filter.countMayHold(filter.probeFor(o.text))) /
                     static_cast<double>(std::max<size_t>(1, filter.blockCount()));
      std::printf("  %-34s %10zu %10.2f %10.2f %10.2f %9.2f%%\n", o.text.c_str(), hits, t.best, t.median, cold.median,
                  share);
    }
  }
  return 0;
}
