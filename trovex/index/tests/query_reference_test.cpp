// search() against a slow matcher written from the rules alone, on a random
// index with removals and out-of-order additions, with random queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "trovex/index/query.h"

namespace trovex {
namespace {

// What the slow matcher knows of an entry, recorded apart from the index so that expected results
// do not lean on its own path code. The components include those of the root's path.
struct RefEntry {
  std::string path;
  std::vector<std::string> components;  // of the whole path
  bool isDirectory;
};

// Folds ASCII letters only, so the UTF-8 bytes of an accented capital and its small form stay
// different even when case is ignored.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool byteEq(char p, char s, bool fold) { return fold ? lower(p) == lower(s) : p == s; }

// Table of "pattern suffix i matches subject suffix j", filled backwards.
bool refGlob(const std::string& p, const std::string& s, bool fold) {
  // One extra row and column stand for the empty suffixes. An empty pattern matches only an empty
  // subject, so just the corner starts as 1.
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  m[p.size()][s.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    // The empty subject suffix is included because a '*' can match nothing, as in "a*" on "a".
    // Going backwards, the cells to the right and in the row below are already filled.
    for (size_t j = s.size() + 1; j-- > 0;) {
      // A '*' either matches nothing, which moves on in the pattern, or takes one byte and stays.
      // It takes '/' like any other byte.
      if (p[i] == '*') m[i][j] = m[i + 1][j] || (j < s.size() && m[i][j + 1]);
      else m[i][j] = j < s.size() && (p[i] == '?' || byteEq(p[i], s[j], fold)) && m[i + 1][j + 1];
    }
  }
  return m[0][0];
}

// A word with a slash is held against the whole path, any other against the last component. A word
// with a wildcard must cover its whole subject and ignores the whole-word option; a plain word may
// sit anywhere in it.
bool refWord(const std::string& word, const RefEntry& e, bool fold, bool whole) {
  bool pathWord = word.find('/') != std::string::npos;
  std::string subject = pathWord ? e.path : e.components.empty() ? "/" : e.components.back();
  if (word.find_first_of("*?") != std::string::npos) return refGlob(word, subject, fold);
  // Written as a sum because the sizes are unsigned: subtracting a longer word's size would wrap
  // around.
  for (size_t at = 0; at + word.size() <= subject.size(); ++at) {
    bool eq = true;
    for (size_t k = 0; k < word.size() && eq; ++k) eq = byteEq(word[k], subject[at + k], fold);
    if (!eq) continue;
    if (!whole) return true;
    // A failed boundary does not end the search, since a later occurrence may pass: "ab" in
    // "abc-ab" is refused at 0 and accepted at 4.
    bool left = at == 0 || !alnum(subject[at - 1]);
    bool right = at + word.size() == subject.size() || !alnum(subject[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

std::string trimSlashes(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Strictly below, so a directory is not below itself. The check for a slash right after the prefix
// keeps "/database" out of "/data"; "/" needs its own case because it already ends in that slash.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::vector<std::string> refWords(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  // The added space closes the last word. Runs of blanks yield no empty words.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return words;
}

bool refMatches(const QueryOptions& o, const std::vector<std::string>& words, const RefEntry& e) {
  if (!(e.isDirectory ? o.returnDirs : o.returnFiles)) return false;
  // The two limits treat the directory itself differently: includeDir leaves it out and returns
  // only what is below it, while excludeDir drops it along with its contents.
  if (!o.includeDir.empty() && !below(e.path, trimSlashes(o.includeDir))) return false;
  std::string ex = trimSlashes(o.excludeDir);
  if (!ex.empty() && (e.path == ex || below(e.path, ex))) return false;
  // Has to come before the any/all choice, since any_of over no words is false and would reject
  // every entry.
  if (words.empty()) return true;
  bool fold = !o.caseSensitive;
  if (o.matchAny)
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return refWord(w, e, fold, o.wholeWord); });
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return refWord(w, e, fold, o.wholeWord); });
}

// Grows a random index and its reference record in step. Names, tree shape and queries all draw
// from one generator, so a seed repeats a run exactly, but one more draw anywhere changes
// everything after it. Removed entries stay in ref and dirs; users of those must ask isLive.
class RandomTree {
 public:
  explicit RandomTree(uint32_t seed) : rng_(seed) {}

  std::string randomName() {
    // The pieces mix letter case, word separators, non-ASCII bytes, a space and characters that
    // are special in patterns, here as ordinary parts of names.
    static const char* pieces[] = {"a", "B", "ab", "Ab", "c-d", "x.y", "\xc3\xa9", "\xc3\x89", "1", "z", "_", "q q", "*", "[", "..."};
    std::string n;
    int parts = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < parts; ++i) n += pieces[rng_() % (sizeof pieces / sizeof *pieces)];
    if (n == "." || n == "..") n += "x";
    return n;
  }

  void add(EntryId parent, bool isDir) {
    std::string name = randomName();
    // Adding an existing name with the other kind would replace the old entry and its whole
    // subtree, and ref would not notice.
    if (index.findChild(parent, name) != kNoEntry) return;
    EntryId id = index.addEntry(parent, name, isDir);
    const RefEntry& p = ref.at(parent);
    RefEntry e{p.path == "/" ? "/" + name : p.path + "/" + name, p.components, isDir};
    e.components.push_back(name);
    ref[id] = e;
    if (isDir) dirs.push_back(id);
  }

  // The path must already be in normal form, absolute and without spare slashes, because the
  // reference keeps it as given.
  void addRoot(const std::string& path) {
    EntryId id = index.addRoot(path);
    RefEntry e{path, {}, true};
    size_t pos = 1;
    while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      e.components.push_back(path.substr(pos, end - pos));
      pos = end + 1;
    }
    ref[id] = e;
    dirs.push_back(id);
  }

  void grow(size_t count) {
    // Counts removed entries too: with 2500 recorded, grow(3200) adds 700 however many were
    // removed in between.
    while (ref.size() < count) {
      EntryId parent = dirs[rng_() % dirs.size()];
      if (!index.isLive(parent)) continue;
      add(parent, rng_() % 4 == 0);
    }
  }

  void removeSome(size_t count) {
    // Counts draws, not removed entries: a draw may hit a root, which is kept, or an entry already
    // gone, while a directory takes its subtree with it.
    for (size_t i = 0; i < count; ++i) {
      EntryId victim = static_cast<EntryId>(rng_() % index.size());
      if (index.parentOf(victim) != kNoEntry) index.removeEntry(victim);
    }
  }

  QueryOptions randomQuery() {
    QueryOptions o;
    int words = static_cast<int>(rng_() % 4);
    for (int i = 0; i < words; ++i) {
      std::string w = randomName();
      switch (rng_() % 6) {
        case 0: w = "*" + w; break;
        case 1: w = w.substr(0, 1) + "?" + w.substr(1); break;
        case 2: w = "/" + w; break;
        case 3: w = w + "/" + randomName() + "*"; break;
        default: break;
      }
      // A space inside the word would split it in two when the query is parsed.
      if (w.find_first_of(" ") != std::string::npos) w.erase(std::remove(w.begin(), w.end(), ' '), w.end());
      if (w.empty()) w = "a";
      o.text += (i ? (rng_() % 2 ? "\t" : " ") : "") + w;
    }
    o.matchAny = rng_() % 2;
    o.wholeWord = rng_() % 3 == 0;
    o.caseSensitive = rng_() % 3 == 0;
    o.returnDirs = rng_() % 2;
    o.returnFiles = rng_() % 4 != 0;
    auto someDir = [&]() {
      const RefEntry& e = ref.at(dirs[rng_() % dirs.size()]);
      std::string d = e.path;
      switch (rng_() % 4) {
        case 0: return d + "/";
        case 1: return d.size() > 2 ? d.substr(0, d.size() - 1) : d;  // a prefix that is not a directory
        default: return d;
      }
    };
    if (rng_() % 3 == 0) o.includeDir = someDir();
    if (rng_() % 3 == 0) o.excludeDir = someDir();
    return o;
  }

  // Any word, with as many words as the one pass for many words takes:
  // mostly plain words, some with a wildcard, a few short ones, a few of the
  // path.
  QueryOptions manyWordsQuery(size_t count) {
    QueryOptions o;
    for (size_t i = 0; i < count; ++i) {
      std::string w = randomName() + randomName();
      // Spaces would split the word, and a '*' from a name would make it a pattern; the wildcards
      // are to come from the switch alone.
      w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == ' ' || c == '*'; }), w.end());
      switch (rng_() % 12) {
        case 0: w = "*" + w; break;
        case 1: w = w.substr(0, 1) + "?" + w.substr(1); break;
        case 2: w = w.substr(0, 2); break;
        case 3: w = "/" + w; break;
        default: break;
      }
      if (w.empty()) w = "ab";
      o.text += w + " ";
    }
    o.matchAny = true;
    o.wholeWord = rng_() % 3 == 0;
    o.caseSensitive = rng_() % 3 == 0;
    o.returnDirs = rng_() % 4 != 0;
    o.returnFiles = rng_() % 4 != 0;
    return o;
  }

  Index index;
  std::map<EntryId, RefEntry> ref;
  std::vector<EntryId> dirs;

 private:
  std::mt19937 rng_;
};

std::vector<std::string> reference(const RandomTree& t, const QueryOptions& o) {
  // These point into t.ref, which is not changed while they are in use.
  std::vector<const RefEntry*> hits;
  // Split once here rather than for each entry.
  std::vector<std::string> words = refWords(o.text);
  for (const auto& [id, e] : t.ref)
    if (t.index.isLive(id) && refMatches(o, words, e)) hits.push_back(&e);
  // Tree order: each root whole, roots by path; inside by components.
  std::sort(hits.begin(), hits.end(), [](const RefEntry* a, const RefEntry* b) { return a->components < b->components; });
  std::vector<std::string> out;
  for (const RefEntry* e : hits) out.push_back(e->path);
  return out;
}

// The results keep the order search gave them, so comparing them with the sorted reference checks
// order and duplicates as well as the set.
std::vector<std::string> actual(const Index& index, const QueryOptions& o) {
  std::vector<std::string> out;
  for (EntryId e : search(index, Query(o))) out.push_back(index.pathOf(e));
  return out;
}

std::string describe(const QueryOptions& o) {
  return "text='" + o.text + "' any=" + std::to_string(o.matchAny) + " whole=" + std::to_string(o.wholeWord) +
         " case=" + std::to_string(o.caseSensitive) + " dirs=" + std::to_string(o.returnDirs) +
         " files=" + std::to_string(o.returnFiles) + " in='" + o.includeDir + "' ex='" + o.excludeDir + "'";
}

TEST(QueryReferenceTest, RandomQueriesOnARandomIndex) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    RandomTree t(seed);
    // Non-nested roots, so that component order is tree order.
    t.addRoot("/data");
    t.addRoot("/other/deep");
    t.grow(2500);
    // Then changes after the build: removals, and additions that land out of order.
    t.removeSome(60);
    t.grow(3200);
    // Without appended entries the search over the out-of-order part would go untested.
    ASSERT_LT(t.index.orderedEnd(), t.index.size());
    // The copy holds the same live paths in one ordered run but under other ids, which is why
    // results are compared as paths.
    Index recompacted = t.index.compacted();
    int nonEmpty = 0;
    const int queries = 120;
    for (int q = 0; q < queries; ++q) {
      QueryOptions o = t.randomQuery();
      std::vector<std::string> expected = reference(t, o);
      nonEmpty += !expected.empty();
      EXPECT_EQ(actual(t.index, o), expected) << "seed " << seed << ": " << describe(o);
      EXPECT_EQ(actual(recompacted, o), expected) << "compacted, seed " << seed << ": " << describe(o);
      Query query(o);
      size_t matched = 0;
      // Runs over removed ids as well, so the count agrees only if matches() turns those down.
      for (EntryId e = 0; e < t.index.size(); ++e) matched += query.matches(t.index, e);
      EXPECT_EQ(matched, expected.size()) << describe(o);
    }
    // The generator must produce queries that find something, or the
    // comparison proves little.
    EXPECT_GT(nonEmpty, queries / 3) << "seed " << seed;
  }
}

TEST(QueryReferenceTest, ManyWordsAtOnce) {
  RandomTree t(4);
  t.addRoot("/data");
  t.addRoot("/other/deep");
  t.grow(2500);
  t.removeSome(60);
  t.grow(3200);
  Index recompacted = t.index.compacted();
  int nonEmpty = 0;
  const int queries = 24;
  for (int q = 0; q < queries; ++q) {
    // Even rounds use 200 words and odd ones 60.
    QueryOptions o = t.manyWordsQuery(q % 2 ? 60 : 200);
    std::vector<std::string> expected = reference(t, o);
    nonEmpty += !expected.empty();
    EXPECT_EQ(actual(t.index, o), expected) << describe(o);
    EXPECT_EQ(actual(recompacted, o), expected) << "compacted: " << describe(o);
  }
  EXPECT_GT(nonEmpty, queries / 2);
}

}  // namespace
}  // namespace trovex
