// Scans that skip arena blocks must find exactly what a check of every entry
// finds: on an index of thousands of distinct names (most blocks ruled out for
// any needle), some sharing common parts, after live additions past the
// summarised part, and after a save and load, which summarises the arena
// afresh with a count of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "trovex/index/index_file.h"
#include "trovex/index/query.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

std::vector<EntryId> everyMatch(const Index& index, const Query& query) {
  std::vector<EntryId> out;
  for (EntryId e = 0; e < index.size(); ++e)
    if (query.matches(index, e)) out.push_back(e);
  return out;
}

std::set<std::string> paths(const Index& index, const std::vector<EntryId>& ids) {
  std::set<std::string> out;
  for (EntryId e : ids) out.insert(index.pathOf(e));
  return out;
}

class NameFilterTest : public ::testing::Test {
 protected:
  std::string randomName(size_t minLen, size_t maxLen) {
    static const char kBytes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    size_t len = minLen + rng_() % (maxLen - minLen + 1);
    std::string n;
    for (size_t i = 0; i < len; ++i) n.push_back(kBytes[rng_() % (sizeof kBytes - 1)]);
    return n;
  }

  void grow(Index& index, std::vector<EntryId>& dirs, size_t count) {
    static const char* kCommonParts[] = {"lib", ".txt", "-dev", "Makefile"};
    for (size_t i = 0; i < count; ++i) {
      std::string name = randomName(4, 14);
      // Triples that most blocks hold are summarised with fewer positions
      // than the rest: needles must be probed the way names were added.
      if (rng_() % 2 == 0) name += kCommonParts[rng_() % 4];
      EntryId parent = dirs[rng_() % dirs.size()];
      if (index.findChild(parent, name) != kNoEntry) continue;
      EntryId id = index.addEntry(parent, name, rng_() % 8 == 0);
      names_.push_back(name);
      if (index.isDirectory(id)) dirs.push_back(id);
    }
  }

  // Needles cut from real names (hits in a few blocks), with their case
  // flipped or not, and random ones (mostly misses).
  std::vector<QueryOptions> queries(size_t count) {
    std::vector<QueryOptions> out;
    for (size_t i = 0; i < count; ++i) {
      QueryOptions o;
      const std::string& from = names_[rng_() % names_.size()];
      size_t len = 3 + rng_() % 4;
      size_t at = rng_() % (from.size() - std::min(from.size(), len) + 1);
      std::string word = rng_() % 4 == 0 ? randomName(3, 6) : from.substr(at, len);
      if (rng_() % 3 == 0)
        for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
      o.text = word;
      if (rng_() % 4 == 0) o.text += " " + names_[rng_() % names_.size()].substr(0, 3);
      o.matchAny = rng_() % 3 == 0;
      o.caseSensitive = rng_() % 3 == 0;
      o.wholeWord = rng_() % 5 == 0;
      o.returnDirs = true;
      out.push_back(o);
    }
    return out;
  }

  std::mt19937 rng_{7};
  std::vector<std::string> names_;
};

TEST_F(NameFilterTest, SkippingScanFindsWhatEveryEntryCheckFinds) {
  Index index;
  std::vector<EntryId> dirs{index.addRoot("/data")};
  grow(index, dirs, 30000);
  Index ordered = index.compacted();
  ordered.rebuildNameFilter();
  const NameFilter::CommonTriples& common = ordered.nameFilter().commonTriples();
  ASSERT_TRUE(std::any_of(common.begin(), common.end(), [](uint64_t w) { return w != 0; }));
  ASSERT_GT(ordered.nameFilter().blockCount(), 1000u);
  ASSERT_EQ(ordered.nameFilter().coveredEnd(), ordered.nameArena().size());

  // Live additions after the compaction, in and out of tree order.
  Index live = ordered.compacted();
  ASSERT_EQ(live.nameFilter().commonTriples(), common);
  std::vector<EntryId> liveDirs;
  for (EntryId e = 0; e < live.size(); ++e)
    if (live.isDirectory(e)) liveDirs.push_back(e);
  grow(live, liveDirs, 3000);
  ASSERT_LT(live.orderedEnd(), live.size());

  testing::TempDir dir;
  std::string file = dir.path() + "/index";
  saveIndex(live, file);
  std::string why;
  std::optional<Index> loaded = loadIndex(file, why);
  ASSERT_TRUE(loaded) << why;

  size_t nonEmpty = 0;
  for (const QueryOptions& o : queries(250)) {
    Query q(o);
    std::string what = "'" + o.text + "' any=" + std::to_string(o.matchAny) + " case=" +
                       std::to_string(o.caseSensitive) + " whole=" + std::to_string(o.wholeWord);
    std::vector<EntryId> expected = everyMatch(ordered, q);
    nonEmpty += !expected.empty();
    EXPECT_EQ(search(ordered, q), expected) << what;
    std::set<std::string> liveExpected = paths(live, everyMatch(live, q));
    EXPECT_EQ(paths(live, search(live, q)), liveExpected) << "live: " << what;
    EXPECT_EQ(paths(*loaded, search(*loaded, q)), liveExpected) << "loaded: " << what;
  }
  // Most needles come from real names: the comparison must see hits.
  EXPECT_GT(nonEmpty, 100u);
}

}  // namespace
}  // namespace trovex
