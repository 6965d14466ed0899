// A search asked to stop gives up with SearchAbandoned, whichever way it
// scans: one pass per word, entry by entry, the appended entries, in parts
// on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "trovex/index/query.h"
#include "tests/support/index_tree.h"

namespace trovex {
namespace {

// Directories of files named "file-<four digits>-<word>-aaababbbaa.dat", ids
// in tree order unless reversed: then nearly every entry is appended. Every
// name holds every triple of the letters a and b.
Index buildFiles(int dirs, int files, bool reversed) {
  Index index;
  EntryId root = index.addRoot("/stop");
  for (int d = 0; d < dirs; ++d) {
    int dn = reversed ? dirs - 1 - d : d;
    char dirName[16];
    std::snprintf(dirName, sizeof dirName, "d%03d", dn);
    EntryId dir = index.addEntry(root, dirName, true);
    for (int f = 0; f < files; ++f) {
      int fn = reversed ? files - 1 - f : f;
      char name[64];
      std::snprintf(name, sizeof name, "file-%04d-%s-aaababbbaa.dat", fn, fn % 7 == 0 ? "needle" : "hay");
      index.addEntry(dir, name, false);
    }
  }
  return index;
}

// The first count of the words of a kind; none holds another.
enum class Words {
  kLetters,  // a and b, 14 of them: no name holds one, and no block of names can be skipped
  kPaths,    // "/00000", "/00001", ...: no literal to scan for
};
std::string manyWords(Words kind, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (kind == Words::kLetters) {
      for (int bit = 13; bit >= 0; --bit) text += (i >> bit) & 1 ? 'b' : 'a';
    } else {
      char word[16];
      std::snprintf(word, sizeof word, "/%05d", i);
      text += word;
    }
    text += ' ';
  }
  return text;
}

// Searches for any of many words, each of which would run for many seconds
// to the end.
struct StopCase {
  const char* label;
  bool reversed;  // the index is appended entries, not the ordered region
  Words words;
  int count;
};
const StopCase kCases[] = {
    // A pass over all names per word, split in parts across threads.
    {"name words", false, Words::kLetters, 1 << 14},
    // Every word on every entry.
    {"path words", false, Words::kPaths, 100000},
    {"name words on appended entries", true, Words::kLetters, 1 << 14},
    {"path words on appended entries", true, Words::kPaths, 100000},
};

class QueryStopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ordered_ = new Index(buildFiles(300, 1000, false));
    appended_ = new Index(buildFiles(300, 1000, true));
  }
  static void TearDownTestSuite() {
    delete ordered_;
    delete appended_;
  }
  static const Index& indexFor(const StopCase& c) { return c.reversed ? *appended_ : *ordered_; }
  static QueryOptions optionsFor(const StopCase& c) {
    QueryOptions o;
    o.text = manyWords(c.words, c.count);
    o.matchAny = true;
    o.returnDirs = true;
    return o;
  }
  static Index* ordered_;
  static Index* appended_;
};
Index* QueryStopTest::ordered_ = nullptr;
Index* QueryStopTest::appended_ = nullptr;

TEST_F(QueryStopTest, StopAskedBeforeTheSearch) {
  ASSERT_GT(ordered_->nameArena().size(), size_t{4} << 20) << "large enough to be split in parts";
  ASSERT_LT(appended_->orderedEnd(), appended_->size() / 2);
  for (const StopCase& c : kCases) {
    std::atomic<bool> stop{true};
    EXPECT_THROW(search(indexFor(c), Query(optionsFor(c)), SearchStop(&stop)), SearchAbandoned) << c.label;
  }
}

TEST_F(QueryStopTest, StopAskedWhileTheSearchRuns) {
  for (const StopCase& c : kCases) {
    Query query(optionsFor(c));
    std::atomic<bool> stop{false};
    std::thread asker([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
    EXPECT_THROW(search(indexFor(c), query, SearchStop(nullptr, &stop)), SearchAbandoned) << c.label;
    asker.join();
  }
}

TEST_F(QueryStopTest, ClearFlagsChangeNothing) {
  // The same kinds of search, cut short to finish: the flags are looked at
  // and the answer is the one without them.
  Index small = buildFiles(20, 50, false);
  Index smallAppended = buildFiles(20, 50, true);
  for (const StopCase& c : kCases) {
    const Index& index = c.reversed ? smallAppended : small;
    for (const char* extra : {"needle", "0007"}) {
      QueryOptions o = optionsFor(c);
      o.text = manyWords(c.words, 300) + extra;
      Query query(o);
      std::atomic<bool> clear{false}, alsoClear{false};
      std::vector<EntryId> expected = search(index, query);
      EXPECT_EQ(search(index, query, SearchStop(&clear, &alsoClear)), expected) << c.label << " + " << extra;
      EXPECT_FALSE(expected.empty()) << c.label << " + " << extra;
    }
  }
}

}  // namespace
}  // namespace trovex
