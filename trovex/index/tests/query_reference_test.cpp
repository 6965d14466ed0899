// search() against a slow matcher written from the rules alone, on a random
// index with removals and out-of-order additions, with random queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>

#include "trovex/index/query.h"

namespace trovex {
namespace {

// What the slow matcher knows of an entry, kept apart from the Index so that a mistake there can't
// leak into the expected answer.
struct RefEntry {
  std::string path;
  std::vector<std::string> components;  // of the whole path
  bool isDirectory;
};

// Shifts 'A' to 'Z' by 32, so 'B' (66) becomes 'b' (98), and leaves every other byte alone; the
// two bytes of an accented letter therefore never fold.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool byteEq(char p, char s, bool fold) { return fold ? lower(p) == lower(s) : p == s; }

// Table of "pattern suffix i matches subject suffix j", filled backwards.
// wild[i]: p[i] is a wildcard (a quoted '*' or '?' is not).
bool refGlob(const std::string& p, const std::vector<bool>& wild, const std::string& s, bool fold) {
  // One extra row and column stand for the empty suffixes. The last row is the used-up pattern,
  // which matches only the used-up subject, hence the single 1 set before the loops.
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  m[p.size()][s.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    // Starts at s.size(), not one below, so that a '*' can still match the empty rest of the
    // subject.
    for (size_t j = s.size() + 1; j-- > 0;) {
      // A '*' matches nothing (row below) or takes one more byte (same row, next column), so j has
      // to run downwards to have that column ready. With "*b" on "ab", 'b' sets m[1][1], which
      // sets m[0][1], which sets m[0][0].
      if (p[i] == '*' && wild[i]) m[i][j] = m[i + 1][j] || (j < s.size() && m[i][j + 1]);
      else m[i][j] = j < s.size() && ((p[i] == '?' && wild[i]) || byteEq(p[i], s[j], fold)) && m[i + 1][j + 1];
    }
  }
  return m[0][0];
}

// One alternative of a word, read from the rules: a plain word (its bytes
// and which are wildcards), an ext: suffix, or a regex pattern.
struct RefAlternative {
  enum { kPlain, kSuffix, kRegex } kind = kPlain;
  // For kSuffix the dot is included, so "ext:y" is held as ".y"; for kRegex this is the pattern
  // without its prefix.
  std::string text;
  // As long as text for a plain word, empty for the other two kinds.
  std::vector<bool> wild;
};

// The word hits when one alternative matches; negated turns that hit into a rejection, so "!a|b"
// refuses names with either.
struct RefWord {
  bool negated = false;
  std::vector<RefAlternative> alternatives;
};

// The last component, so a root added as "/other/deep" is named "deep"; a root "/" has no
// components and is named by its path.
std::string nameOf(const RefEntry& e) { return e.components.empty() ? "/" : e.components.back(); }

// A '/' anywhere in the word moves the test from the name to the whole path. A word with a
// wildcard is handed to refGlob before whole is looked at, so whole-word matching applies to
// substrings alone.
bool refPlain(const RefAlternative& a, const RefEntry& e, bool fold, bool whole) {
  const std::string& word = a.text;
  bool pathWord = word.find('/') != std::string::npos;
  std::string subject = pathWord ? e.path : nameOf(e);
  if (std::find(a.wild.begin(), a.wild.end(), true) != a.wild.end()) return refGlob(word, a.wild, subject, fold);
  // Written as a sum because subject.size() - word.size() would wrap around for a word longer than
  // the subject.
  for (size_t at = 0; at + word.size() <= subject.size(); ++at) {
    bool eq = true;
    for (size_t k = 0; k < word.size() && eq; ++k) eq = byteEq(word[k], subject[at + k], fold);
    if (!eq) continue;
    // An occurrence without boundaries doesn't end the search, since a later one may have them: in
    // "abab.ab" the word "ab" fails at 0 and 2 and passes at 5.
    if (!whole) return true;
    bool left = at == 0 || !alnum(subject[at - 1]);
    bool right = at + word.size() == subject.size() || !alnum(subject[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// std::regex on the generated patterns, which mean the same there: bytes,
// '.', classes, groups, alternatives, repeats, anchors.
bool refRegex(const std::string& pattern, const RefEntry& e, bool fold) {
  if (pattern.empty()) return true;
  std::string subject = pattern.find('/') != std::string::npos ? e.path : nameOf(e);
  // Each pattern meets thousands of entries, so it is compiled once. The fold flag belongs in the
  // key because the same text compiles to a different regex with icase.
  static std::map<std::pair<std::string, bool>, std::regex> compiled;
  auto at = compiled.find({pattern, fold});
  if (at == compiled.end())
    at = compiled.emplace(std::make_pair(pattern, fold),
                          std::regex(pattern, fold ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript))
             .first;
  // Searches rather than matches whole, so a pattern is bound to an end of the subject only by its
  // own '^' or '$'.
  return std::regex_search(subject, at->second);
}

// The case rule reaches all three kinds, while whole is passed on only to plain words.
bool refAlternative(const RefAlternative& a, const RefEntry& e, bool fold, bool whole) {
  switch (a.kind) {
    case RefAlternative::kSuffix: {
      std::string n = nameOf(e);
      // Without this, a name shorter than the suffix would make the index below wrap around.
      if (n.size() < a.text.size()) return false;
      for (size_t k = 0; k < a.text.size(); ++k)
        if (!byteEq(a.text[k], n[n.size() - a.text.size() + k], fold)) return false;
      return true;
    }
    case RefAlternative::kRegex: return refRegex(a.text, e, fold);
    default: return refPlain(a, e, fold, whole);
  }
}

// Stops at one character, so "/" and "//" both end as "/", while "/data//" becomes "/data". An
// empty string stays empty, which refMatches reads as no filter.
std::string trimSlashes(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Strictly below: a directory is not below itself. Asking for '/' right after the prefix keeps
// "/r/bc" out of "/r/b". The root needs its own case, as "/r" has no second slash at that
// position.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// prefix must be given in lower case, as only s is folded. One quoted byte within the prefix is
// enough to make the word plain.
bool startsFolded(const std::string& s, const std::vector<bool>& quoted, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (quoted[i] || lower(s[i]) != prefix[i]) return false;
  return true;
}

// quoted runs parallel to t, one flag for each byte, and must be at least as long.
RefAlternative refPlainOf(const std::string& t, const std::vector<bool>& quoted) {
  RefAlternative a{RefAlternative::kPlain, t, {}};
  for (size_t i = 0; i < t.size(); ++i) a.wild.push_back((t[i] == '*' || t[i] == '?') && !quoted[i]);
  return a;
}

// The words of the text: quotes, then a first '!', then regex:, or
// alternatives at '|' each an ext: form or a plain word.
std::vector<RefWord> refParse(const std::string& text) {
  // The quote characters are dropped while parsing, so the flag kept with each byte is the only
  // trace of them. For a"*"* the bytes are a** with flags 0, 1, 0: the first star is literal, the
  // second a wildcard.
  std::vector<std::pair<std::string, std::vector<bool>>> raw;  // bytes, and which were quoted
  std::string cur;
  std::vector<bool> quoted;
  bool inQuote = false;
  for (char c : text) {
    if (c == '"') {
      // Toggles without ending the word, so quotes may open in its middle, and an unclosed one
      // runs to the end of the text.
      inQuote = !inQuote;
    } else if (!inQuote && (c == ' ' || c == '\t')) {
      // Skips the empty words that runs of blanks, or a pair of quotes with nothing inside, would
      // otherwise leave.
      if (!cur.empty()) raw.emplace_back(cur, quoted);
      cur.clear();
      quoted.clear();
    } else {
      cur.push_back(c);
      quoted.push_back(inQuote);
    }
  }
  if (!cur.empty()) raw.emplace_back(cur, quoted);
  std::vector<RefWord> words;
  for (auto [s, q] : raw) {
    RefWord w;
    // A lone '!' stays a plain word. Just one is taken off, so "!!x" negates the word "!x"; the
    // flag goes with the byte to keep s and q aligned.
    if (s.size() > 1 && s[0] == '!' && !q[0]) {
      w.negated = true;
      s.erase(0, 1);
      q.erase(q.begin());
    }
    // Tested before the split at '|', so bars in the rest of the word belong to the pattern. 6 is
    // the length of the prefix.
    if (startsFolded(s, q, "regex:")) {
      w.alternatives.push_back({RefAlternative::kRegex, s.substr(6), {}});
      words.push_back(w);
      continue;
    }
    size_t start = 0;
    // Runs one past the end, so the last piece is closed the same way as one before a bar.
    // "zeta||" gives "zeta" and two empty pieces, which are dropped.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && !(s[i] == '|' && !q[i])) continue;
      std::string t = s.substr(start, i - start);
      std::vector<bool> tq(q.begin() + static_cast<long>(start), q.begin() + static_cast<long>(i));
      start = i + 1;
      if (t.empty()) continue;
      bool items = false;
      if (startsFolded(t, tq, "ext:")) {
        size_t from = 4;
        for (size_t j = 4; j <= t.size(); ++j) {
          if (j < t.size() && !(t[j] == ';' && !tq[j])) continue;
          std::string item = t.substr(from, j - from);
          from = j + 1;
          // The dot is taken off here and put back below, so "y" and ".y" give the same suffix; an
          // item of just "." ends up empty and is dropped.
          if (!item.empty() && item[0] == '.') item.erase(0, 1);
          if (item.empty()) continue;
          w.alternatives.push_back({RefAlternative::kSuffix, "." + item, {}});
          items = true;
        }
      }
      // An ext: form without a usable item, such as "ext:" or "ext:;", falls back to a plain word
      // with its prefix.
      if (!items) w.alternatives.push_back(refPlainOf(t, tq));
    }
    // Reached for a word of bars alone, which is then matched literally as a whole.
    if (w.alternatives.empty()) w.alternatives.push_back(refPlainOf(s, q));
    words.push_back(w);
  }
  return words;
}

bool refMatches(const QueryOptions& o, const std::vector<RefWord>& words, const RefEntry& e) {
  if (!(e.isDirectory ? o.returnDirs : o.returnFiles)) return false;
  if (!o.includeDir().empty() && !below(e.path, trimSlashes(o.includeDir()))) return false;
  std::string ex = trimSlashes(o.excludeDir());
  // The excluded directory goes as well as what is below it, unlike the include test. The check
  // for empty matters: with "" as the directory, below() would accept every path that starts with
  // '/'.
  if (!ex.empty() && (e.path == ex || below(e.path, ex))) return false;
  bool fold = !o.caseSensitive;
  bool anyPositive = false, positiveMatched = false;
  for (const RefWord& w : words) {
    bool m = std::any_of(w.alternatives.begin(), w.alternatives.end(),
                         [&](const RefAlternative& a) { return refAlternative(a, e, fold, o.wholeWord); });
    if (w.negated) {
      // A negated word rejects under either mode, so matchAny loosens only the positive words.
      if (m) return false;
      continue;
    }
    anyPositive = true;
    positiveMatched |= m;
    if (!m && !o.matchAny) return false;
  }
  // Without positive words, "any" has nothing to fail on: an entry that passed the negated words,
  // or met no words, is a hit.
  return !o.matchAny || !anyPositive || positiveMatched;
}

// Grows an Index and the reference map in step from one seeded generator, so any added or
// reordered draw changes everything drawn afterwards. A root must be added before grow(), which
// picks its parents from dirs.
class RandomTree {
 public:
  explicit RandomTree(uint32_t seed) : rng_(seed) {}

  std::string randomName() {
    // Includes blanks, wildcards, brackets and bytes that are not valid UTF-8, so names can look
    // like query syntax and must still be compared byte by byte.
    static const char* pieces[] = {"a", "B", "ab", "Ab", "c-d", "x.y", "\xc3\xa9", "\xc3\x89", "1", "z", "_", "q q", "*", "[", "...",
                                  "\xe9", "\xc9"};  // a letter pair in Latin-1, two bytes here
    std::string n;
    int parts = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < parts; ++i) n += pieces[rng_() % (sizeof pieces / sizeof *pieces)];
    if (n == "." || n == "..") n += "x";
    return n;
  }

  void add(EntryId parent, bool isDir) {
    std::string name = randomName();
    // A sibling of the same name already lives there, so nothing is added; grow() counts entries
    // rather than calls for this reason.
    if (index.findChild(parent, name) != kNoEntry) return;
    EntryId id = index.addEntry(parent, name, isDir);
    const RefEntry& p = ref.at(parent);
    RefEntry e{p.path == "/" ? "/" + name : p.path + "/" + name, p.components, isDir};
    e.components.push_back(name);
    ref[id] = e;
    if (isDir) dirs.push_back(id);
  }

  // The whole root path is split, "/other/deep" into "other" and "deep", because reference() sorts
  // by components counted from the file system root.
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

  // ref never shrinks, so count includes removed entries: growing from 2500 to 3200 adds 700
  // however many were removed between.
  void grow(size_t count) {
    while (ref.size() < count) {
      EntryId parent = dirs[rng_() % dirs.size()];
      // dirs still lists removed directories. The loop ends because removeSome() spares entries
      // without a parent, so a live root remains to draw.
      if (!index.isLive(parent)) continue;
      add(parent, rng_() % 4 == 0);
    }
  }

  void removeSome(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      EntryId victim = static_cast<EntryId>(rng_() % index.size());
      if (index.parentOf(victim) != kNoEntry) index.removeEntry(victim);
    }
  }

  // A plain word: a pattern, a path word or a substring.
  std::string plainWord() {
    std::string w = randomName();
    switch (rng_() % 6) {
      case 0: w = "*" + w; break;
      case 1: w = w.substr(0, 1) + "?" + w.substr(1); break;
      case 2: w = "/" + w; break;
      case 3: w = w + "/" + randomName() + "*"; break;
      default: break;
    }
    // A blank would split the result into two words when the query text is parsed.
    if (w.find_first_of(" ") != std::string::npos) w.erase(std::remove(w.begin(), w.end(), ' '), w.end());
    return w.empty() ? "a" : w;
  }

  // A pattern of the parts on which RE2 and std::regex agree.
  std::string randomRegex() {
    static const char* atoms[] = {"a", "B", "ab", "x\\.y", "\xc3\xa9", "\xc3\x89", "1", "z", "_", "q q", "\\*",
                                  ".", "[ab]", "[^a1]", "(a|B)", "(ab|z)", "c-d", "\\[", "[\xc3\xa9]",
                                  "\xe9", "[\xc9z]", "\\xe9"};
    static const char* repeats[] = {"", "", "", "*", "+", "?"};
    std::string p = rng_() % 4 == 0 ? "^" : "";
    // The slash switches the match from the name to the whole path, for both matchers.
    if (rng_() % 8 == 0) p += rng_() % 2 ? "/data/" : "a/";  // over the path
    int parts = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < parts; ++i) {
      std::string atom = atoms[rng_() % (sizeof atoms / sizeof *atoms)];
      std::string repeat = repeats[rng_() % (sizeof repeats / sizeof *repeats)];
      // A repeat binds to the last byte alone, so "ab" with '+' has to become "(ab)+"; the same
      // keeps the two bytes of an accented letter together. Classes, groups and leading escapes
      // are single units already.
      if (!repeat.empty() && atom.size() > 1 && atom[0] != '[' && atom[0] != '(' && atom[0] != '\\') atom = "(" + atom + ")";
      p += atom + repeat;
    }
    if (rng_() % 4 == 0) p += "$";
    return p;
  }

  // A word of any form: quoted, negated, alternatives, ext:, regex:, plain.
  std::string randomWord() {
    // Of the 13 draws, 9 to 12 fall to the default, so plain words are the commonest form; ext:
    // and regex: have two draws each.
    switch (rng_() % 13) {
      case 0: return "\"" + randomName() + "\"";
      case 1: return randomName().substr(0, 1) + "\"" + randomName() + "\"*";
      case 2: return "!" + plainWord();
      case 3: return plainWord() + "|" + plainWord();
      case 4: return "!" + plainWord() + "|" + randomName().substr(0, 1);
      case 5:
      case 8: {
        static const char* items[] = {"y", ".y", "Y", "ab", "x.y", "a", "B", "d", "*", ".", "A\"B\""};
        std::string w = rng_() % 2 ? "ext:" : "EXT:";
        w += items[rng_() % (sizeof items / sizeof *items)];
        if (rng_() % 2) w += std::string(";") + items[rng_() % (sizeof items / sizeof *items)];
        return rng_() % 4 == 0 ? plainWord() + "|" + w : w;
      }
      case 6:
      case 7: {
        std::string p = randomRegex();
        std::string w = (rng_() % 4 == 0 ? "!" : "") + std::string(rng_() % 3 ? "regex:" : "Regex:");
        // Only a pattern with a blank needs quotes, which keep it one word and don't reach the
        // regex.
        return w + (p.find(' ') != std::string::npos ? "\"" + p + "\"" : p);
      }
      default: return plainWord();
    }
  }

  QueryOptions randomQuery() {
    QueryOptions o;
    int words = static_cast<int>(rng_() % 4);
    for (int i = 0; i < words; ++i) o.text += (i ? (rng_() % 2 ? "\t" : " ") : "") + randomWord();
    o.matchAny = rng_() % 2;
    o.wholeWord = rng_() % 3 == 0;
    o.caseSensitive = rng_() % 3 == 0;
    o.returnDirs = rng_() % 2;
    o.returnFiles = rng_() % 4 != 0;
    auto someDir = [&]() {
      // May pick a directory removed since, so the filters are also tried with paths that no
      // longer exist.
      const RefEntry& e = ref.at(dirs[rng_() % dirs.size()]);
      std::string d = e.path;
      switch (rng_() % 4) {
        case 0: return d + "/";
        case 1: return d.size() > 2 ? d.substr(0, d.size() - 1) : d;  // a prefix that is not a directory
        default: return d;
      }
    };
    if (rng_() % 3 == 0) o.setIncludeDir(someDir());
    if (rng_() % 3 == 0) o.setExcludeDir(someDir());
    return o;
  }

  // Any word, with as many words as the one pass for many words takes:
  // mostly plain words, some with a wildcard, a few short ones, a few of the
  // path.
  QueryOptions manyWordsQuery(size_t count) {
    QueryOptions o;
    for (size_t i = 0; i < count; ++i) {
      std::string w = randomName() + randomName();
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
  // Keeps removed entries too; reference() leaves them out by asking isLive().
  std::map<EntryId, RefEntry> ref;
  std::vector<EntryId> dirs;

 private:
  std::mt19937 rng_;
};

// Sorting by path string would be wrong: '*' sorts before '/', so "/data/a*" would come ahead of
// "/data/a/z", though the tree finishes directory "a" first. Comparing component lists puts "a"
// before "a*".
std::vector<std::string> reference(const RandomTree& t, const QueryOptions& o) {
  std::vector<const RefEntry*> hits;
  std::vector<RefWord> words = refParse(o.text);
  for (const auto& [id, e] : t.ref)
    if (t.index.isLive(id) && refMatches(o, words, e)) hits.push_back(&e);
  // Tree order: each root whole, roots by path; inside by components.
  std::sort(hits.begin(), hits.end(), [](const RefEntry* a, const RefEntry* b) { return a->components < b->components; });
  std::vector<std::string> out;
  for (const RefEntry* e : hits) out.push_back(e->path);
  return out;
}

std::vector<std::string> actual(const Index& index, const QueryOptions& o) {
  std::vector<std::string> out;
  for (EntryId e : search(index, Query(o))) out.push_back(index.pathOf(e));
  return out;
}

std::string describe(const QueryOptions& o) {
  return "text='" + o.text + "' any=" + std::to_string(o.matchAny) + " whole=" + std::to_string(o.wholeWord) +
         " case=" + std::to_string(o.caseSensitive) + " dirs=" + std::to_string(o.returnDirs) +
         " files=" + std::to_string(o.returnFiles) + " in='" + o.includeDir() + "' ex='" + o.excludeDir() + "'";
}

// Each query must give the same paths from the slow matcher, the changed index and its compacted
// copy, and Query::matches must accept equally many entries. The seeds are fixed so that a failure
// can be repeated.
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
    // Makes sure the second grow() left appended entries; otherwise the search over them would go
    // untested.
    ASSERT_LT(t.index.orderedEnd(), t.index.size());
    Index recompacted = t.index.compacted();
    int nonEmpty = 0;
    std::map<std::string, int> formsFinding;  // queries of a form that found something
    const int queries = 240;
    for (int q = 0; q < queries; ++q) {
      QueryOptions o = t.randomQuery();
      std::vector<std::string> expected = reference(t, o);
      nonEmpty += !expected.empty();
      // One query can count for several forms. "egex:" leaves out the first letter to catch both
      // spellings the generator writes.
      for (const char* form : {"\"", "!", "|", "xt:", "egex:"})
        formsFinding[form] += !expected.empty() && o.text.find(form) != std::string::npos;
      EXPECT_EQ(actual(t.index, o), expected) << "seed " << seed << ": " << describe(o);
      EXPECT_EQ(actual(recompacted, o), expected) << "compacted, seed " << seed << ": " << describe(o);
      Query query(o);
      size_t matched = 0;
      // Runs over every id, removed ones included, so a removed entry that still matched would
      // raise the count.
      for (EntryId e = 0; e < t.index.size(); ++e) matched += query.matches(t.index, e);
      EXPECT_EQ(matched, expected.size()) << describe(o);
    }
    // The generator must produce queries that find something, or the
    // comparison proves little.
    EXPECT_GT(nonEmpty, queries / 3) << "seed " << seed;
    // 240 / 60 is 4, so each form needs at least 5 queries that found something.
    for (const auto& [form, count] : formsFinding) EXPECT_GT(count, queries / 60) << "form " << form << ", seed " << seed << ": " << count;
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
    // Alternates 200 and 60 words, so the pass over many words is tried at two sizes.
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
