#include "trovex/index/query.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/path_below.h"
#include "trovex/index/byte_search.h"
#include "trovex/index/parallel_parts.h"
#include "trovex/index/query_parser.h"

namespace trovex {
namespace {

bool isWildcard(const QueryWord& w) {
  return w.kind == QueryWord::Kind::kNamePattern || w.kind == QueryWord::Kind::kPathPattern;
}

bool isPathWord(const QueryWord& w) {
  return w.kind == QueryWord::Kind::kPathSubstring || w.kind == QueryWord::Kind::kPathPattern ||
         w.kind == QueryWord::Kind::kPathRegex;
}

bool isPlainWord(const QueryWord& w) {
  return w.kind == QueryWord::Kind::kNameSubstring || w.kind == QueryWord::Kind::kPathSubstring ||
         isWildcard(w);
}

// The longest run of a word that every matching name must contain.
std::string_view requiredLiteral(const QueryWord& w) {
  if (w.impossible || w.always) return {};
  if (w.kind == QueryWord::Kind::kNameSubstring || w.kind == QueryWord::Kind::kNameSuffix) return w.text;
  if (w.kind != QueryWord::Kind::kNamePattern) return {};
  std::string_view t = w.text, best;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '*' || t[i] == '?') {
      if (i - start > best.size()) best = t.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

// A regex is scanned for its literals only when each has this many bytes:
// the name filter narrows those to a few blocks, while the scans for
// shorter ones (a class of digits is ten of them) find most names and cost
// more than the one pass that matches the regex on every name.
constexpr size_t kShortestRegexLiteral = 3;

// The shortest literal a word is scanned for, 0 when it has none (it is
// then checked on every entry).
size_t shortestScanLiteral(const QueryWord& w) {
  if (w.impossible || w.always) return 0;
  if (w.regex && w.kind == QueryWord::Kind::kNameRegex) {
    size_t shortest = SIZE_MAX;
    for (const std::string& literal : w.regex->requiredLiterals()) shortest = std::min(shortest, literal.size());
    return shortest == SIZE_MAX || shortest < kShortestRegexLiteral ? 0 : shortest;
  }
  return requiredLiteral(w).size();
}

bool boundedOccurrence(std::string_view s, size_t pos, size_t len) {
  return (pos == 0 || !isAsciiAlnum(s[pos - 1])) && (pos + len == s.size() || !isAsciiAlnum(s[pos + len]));
}

// Whether word occurs in subject starting at or after from (between
// non-alphanumeric bytes or the ends when whole).
bool occursFrom(std::string_view subject, std::string_view word, bool fold, bool whole, size_t from) {
  for (size_t at = findInShort(subject, word, fold, from); at != std::string_view::npos;
       at = findInShort(subject, word, fold, at + 1)) {
    if (!whole || boundedOccurrence(subject, at, word.size())) return true;
  }
  return false;
}

// Past this much work (a unit per place looked at, one per byte hashed) the
// search for covered words gives up and keeps the rest: it only saves work,
// and must not cost more than it can save.
constexpr size_t kCoverCheckWork = size_t{16} << 20;

// Under any word, a word that matches only entries another word matches too
// adds nothing but a pass over the names: a word holding a substring word's
// text, or a pattern one of whose literal runs holds it, both of the same
// subject (name or path). Under whole words the shorter text must lie
// between non-alphanumeric bytes or ends that bound it in every match of
// the longer word too: the ends of a substring word, the ends of a pattern.
// Every dropped word has a shorter coverer, so the shortest ones stay.
void dropCoveredWords(std::vector<QueryWord>& words, bool whole) {
  // The substring words by length, ascending: a set per length keeps the
  // few short ones, looked up most, apart from the many of a common length.
  struct Coverers {
    std::vector<size_t> lengths;
    std::vector<std::unordered_set<std::string_view>> texts;  // per length
  };
  Coverers byKind[2];  // by name, by path
  for (int path = 0; path < 2; ++path) {
    std::vector<std::string_view> texts;
    for (const QueryWord& w : words)
      if (!w.impossible && isPlainWord(w) && !isWildcard(w) && isPathWord(w) == (path == 1)) texts.push_back(w.text);
    std::sort(texts.begin(), texts.end(), [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
    Coverers& c = byKind[path];
    for (std::string_view t : texts) {
      if (c.lengths.empty() || c.lengths.back() != t.size()) {
        c.lengths.push_back(t.size());
        c.texts.emplace_back();
      }
      c.texts.back().insert(t);
    }
  }
  size_t budget = kCoverCheckWork;
  // A literal run of word, and whether each of its ends bounds it.
  auto runHoldsCoverer = [&](const Coverers& c, std::string_view run, bool startBounded, bool endBounded,
                             std::string_view self) {
    for (size_t l = 0; l < c.lengths.size(); ++l) {
      const size_t len = c.lengths[l];
      if (len > run.size()) break;
      for (size_t at = 0; at + len <= run.size(); ++at) {
        if (budget <= len) return false;
        --budget;
        std::string_view part = run.substr(at, len);
        if (part.data() == self.data() && len == self.size()) continue;  // the word itself
        if (whole && !((at == 0 ? startBounded : !isAsciiAlnum(run[at - 1])) &&
                       (at + len == run.size() ? endBounded : !isAsciiAlnum(run[at + len]))))
          continue;
        budget -= len;
        if (c.texts[l].count(part)) return true;
      }
    }
    return false;
  };
  std::vector<bool> covered(words.size());
  for (size_t i = 0; i < words.size() && budget > 0; ++i) {
    const QueryWord& w = words[i];
    if (w.impossible || !isPlainWord(w)) continue;
    const Coverers& c = byKind[isPathWord(w)];
    std::string_view t = w.text;
    if (!isWildcard(w)) {
      covered[i] = runHoldsCoverer(c, t, true, true, t);
      continue;
    }
    size_t start = 0;
    for (size_t j = 0; j <= t.size() && !covered[i]; ++j) {
      if (j < t.size() && t[j] != '*' && t[j] != '?') continue;
      if (j > start) covered[i] = runHoldsCoverer(c, t.substr(start, j - start), start == 0, j == t.size(), {});
      start = j + 1;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (covered[i]) continue;
    if (kept != i) words[kept] = std::move(words[i]);
    ++kept;
  }
  words.resize(kept);
}

// A form of the search text compiled under the query's letter case rule.
QueryWord compileTerm(const ParsedTerm& t, bool caseSensitive) {
  QueryWord w;
  const bool path = t.text.find('/') != std::string::npos;
  auto folded = [&](const std::string& text) { return caseSensitive ? text : asciiLowered(text); };
  auto compiled = [&](std::unique_ptr<RegexTerm> regex, const std::string& error) {
    if (!regex) throw QueryRejected("bad regular expression: " + error.substr(0, 200));
    w.regex = std::move(regex);
  };
  std::string error;
  switch (t.kind) {
    case ParsedTerm::Kind::kPlain: {
      bool quotedWildcard = false;
      for (size_t i = 0; i < t.wildcard.size(); ++i)
        quotedWildcard |= !t.wildcard[i] && (t.text[i] == '*' || t.text[i] == '?');
      if (t.wildcard.empty()) {
        w.kind = path ? QueryWord::Kind::kPathSubstring : QueryWord::Kind::kNameSubstring;
        w.text = folded(t.text);
      } else if (!quotedWildcard) {
        w.kind = path ? QueryWord::Kind::kPathPattern : QueryWord::Kind::kNamePattern;
        w.text = folded(t.text);
      } else {
        // Quoted '*' or '?' beside wildcards: the pattern as a regex, which
        // tells them apart.
        w.kind = path ? QueryWord::Kind::kPathRegex : QueryWord::Kind::kNameRegex;
        w.text = t.text;
        compiled(RegexTerm::forPattern(t.text, t.wildcard, caseSensitive, error), error);
      }
      w.impossible = t.text.find('\0') != std::string::npos;
      break;
    }
    case ParsedTerm::Kind::kExtension:
      w.kind = QueryWord::Kind::kNameSuffix;
      w.text = folded(t.text);
      w.impossible = t.text.find_first_of(std::string_view("/\0", 2)) != std::string::npos;
      break;
    case ParsedTerm::Kind::kRegex:
      w.kind = path ? QueryWord::Kind::kPathRegex : QueryWord::Kind::kNameRegex;
      w.text = t.text;
      w.always = t.text.empty();
      if (!w.always) compiled(RegexTerm::compile(t.text, caseSensitive, error), error);
      break;
  }
  return w;
}

// What tells two alternatives apart: their kind and their text.
std::string termKey(const QueryWord& w) { return std::string(1, static_cast<char>(w.kind)) + w.text; }

}  // namespace

Query::Query(const QueryOptions& options) : options_(options) {
  std::vector<QueryWord> anyOf;  // with matchAny: every positive alternative
  std::unordered_set<std::string> seenAnyOf;
  std::unordered_set<std::string> seenClauses;
  for (const ParsedWord& parsed : parseSearchText(options.text)) {
    std::vector<QueryWord> alternatives;
    std::unordered_set<std::string> seen;
    std::string clauseKey(1, parsed.negated ? '!' : '+');
    for (const ParsedTerm& t : parsed.alternatives) {
      QueryWord w = compileTerm(t, caseSensitive());
      std::string key = termKey(w);
      if (matchAny() && !parsed.negated) {
        // A word given twice asks nothing new, and each word costs a pass.
        if (seenAnyOf.insert(key).second) anyOf.push_back(std::move(w));
        continue;
      }
      if (!seen.insert(key).second) continue;
      clauseKey += key + '\0';
      alternatives.push_back(std::move(w));
    }
    if (matchAny() && !parsed.negated) continue;
    if (!seenClauses.insert(clauseKey).second) continue;
    QueryClause clause;
    clause.negated = parsed.negated;
    addClause(clause, std::move(alternatives));
  }
  if (matchAny() && !anyOf.empty()) {
    if (anyOf.size() > 1) dropCoveredWords(anyOf, wholeWord());
    addClause(QueryClause{}, std::move(anyOf));
  }
}

void Query::addClause(QueryClause clause, std::vector<QueryWord> alternatives) {
  bool always = std::any_of(alternatives.begin(), alternatives.end(), [](const QueryWord& w) { return w.always; });
  if (always) {
    // A clause every entry matches: asks nothing, or, negated, excludes all.
    if (clause.negated) excludesAll_ = true;
    return;
  }
  if (clause.negated) {
    // What can match no entry excludes none.
    alternatives.erase(std::remove_if(alternatives.begin(), alternatives.end(),
                                      [](const QueryWord& w) { return w.impossible; }),
                       alternatives.end());
    if (alternatives.empty()) return;
  }
  for (QueryWord& w : alternatives) {
    clause.words.push_back(words_.size());
    words_.push_back(std::move(w));
  }
  clauses_.push_back(std::move(clause));
}

bool Query::matchesNothing() const {
  if (!returnDirs() && !returnFiles()) return true;
  if (!includeDir().empty() && includeDir()[0] != '/') return true;
  if (excludesAll_) return true;
  // A positive clause of words that cannot match.
  return std::any_of(clauses_.begin(), clauses_.end(), [this](const QueryClause& c) {
    return !c.negated && std::all_of(c.words.begin(), c.words.end(), [this](size_t i) { return words_[i].impossible; });
  });
}

bool Query::wordMatches(const QueryWord& word, std::string_view name, std::string_view path) const {
  if (word.impossible) return false;
  if (word.always) return true;
  std::string_view subject = isPathWord(word) ? path : name;
  bool fold = !caseSensitive();
  switch (word.kind) {
    case QueryWord::Kind::kNamePattern:
    case QueryWord::Kind::kPathPattern:
      return wildcardMatch(word.text, subject, fold);
    case QueryWord::Kind::kNameSuffix:
      return subject.size() >= word.text.size() &&
             findInShort(subject.substr(subject.size() - word.text.size()), word.text, fold) == 0;
    case QueryWord::Kind::kNameRegex:
    case QueryWord::Kind::kPathRegex:
      return word.regex->matches(subject);
    default:
      return occursFrom(subject, word.text, fold, wholeWord(), 0);
  }
}

bool Query::clauseMatches(const QueryClause& clause, std::string_view name, std::string_view path) const {
  for (size_t i : clause.words)
    if (wordMatches(words_[i], name, path)) return true;
  return false;
}

bool Query::matches(const Index& index, EntryId id) const {
  if (id >= index.size() || !index.isLive(id)) return false;
  if (!(index.isDirectory(id) ? returnDirs() : returnFiles())) return false;
  if (matchesNothing()) return false;
  std::string path = index.pathOf(id);
  if (!includeDir().empty() && (path == includeDir() || !isAtOrBelow(path, includeDir()))) return false;
  if (!excludeDir().empty() && isAtOrBelow(path, excludeDir())) return false;
  std::string_view name = index.nameOf(id);
  for (const QueryClause& c : clauses_)
    if (clauseMatches(c, name, path) == c.negated) return false;
  return true;
}

namespace {

// Entry ids [begin, end).
struct IdRange {
  EntryId begin, end;
};

// A subtree the search is limited to or that it drops.
struct ScopeTop {
  EntryId id;
  bool withSelf;
};

// How many runs of 64 blocks a sample of the filter reads to choose how to
// scan; below kSampledBlocks blocks every scan is short and the filter is
// always used.
constexpr size_t kSampleRuns = 256;
constexpr size_t kSampledBlocks = 8192;
// A block read on its own, far from the last, costs about as much as this
// many read in a row (measured on a million entries, cold and warm).
constexpr size_t kBlocksPerCandidate = 18;
// Any word: with at least this many words, and scans of them together
// costing more than kManyWordsPassBlocks blocks read in a row per block of
// the index, one pass that looks for all words at once is quicker. That
// pass takes a byte at a time, about as long as this many blocks read in a
// row by the byte search (measured on a million entries).
constexpr size_t kManyWordsAtLeast = 32;
constexpr size_t kManyWordsPassBlocks = 48;
// About how many word checks a scan makes between two looks at its stop
// flags: often enough to end within a millisecond or so, rarely enough to
// cost nothing measurable.
constexpr size_t kStopCheckWork = size_t{1} << 14;

// A set of ids of one range, appended to a list in id order.
class RangeBits {
 public:
  explicit RangeBits(IdRange r) : begin_(r.begin), words_((r.end - r.begin + 63) / 64) {}
  void set(EntryId e) { words_[(e - begin_) / 64] |= uint64_t{1} << ((e - begin_) % 64); }
  bool test(EntryId e) const { return (words_[(e - begin_) / 64] >> ((e - begin_) % 64)) & 1; }
  void appendTo(std::vector<EntryId>& out) const {
    size_t count = 0;
    for (uint64_t w : words_) count += static_cast<size_t>(__builtin_popcountll(w));
    out.reserve(out.size() + count);
    for (size_t i = 0; i < words_.size(); ++i)
      for (uint64_t w = words_[i]; w != 0; w &= w - 1)
        out.push_back(begin_ + static_cast<EntryId>(i * 64 + static_cast<size_t>(__builtin_ctzll(w))));
  }

 private:
  EntryId begin_;
  std::vector<uint64_t> words_;
};

// Everything search() decides once per query, before touching entries.
class SearchPlan {
 public:
  SearchPlan(const Index& index, const Query& query, const SearchStop& stop)
      : index_(index), query_(query), stop_(stop) {
    wantMask_ = (query.returnDirs() ? 1u : 0u) | (query.returnFiles() ? 2u : 0u);
    for (const QueryWord& w : query.words()) {
      words_.push_back(&w);
      if (isPathWord(w)) needPath_ = true;
    }
    const std::vector<QueryClause>& clauses = query.clauses();
    // The candidates are the entries one alternative of a positive clause
    // matches (the one whose scans read least); the other clauses are
    // checked on each candidate. With no positive clause every entry is one.
    int gather = -1;
    size_t best = 0;  // of the gathering clause
    for (size_t c = 0; c < clauses.size(); ++c) {
      if (clauses[c].negated) continue;
      size_t weakest = SIZE_MAX;  // the shortest literal that one of its alternatives is scanned for
      for (size_t i : clauses[c].words)
        if (!words_[i]->impossible) weakest = std::min(weakest, shortestScanLiteral(*words_[i]));
      if (gather < 0 || (weakest != SIZE_MAX && weakest > best)) {
        gather = static_cast<int>(c);
        best = weakest == SIZE_MAX ? 0 : weakest;
      }
    }
    for (size_t c = 0; c < clauses.size(); ++c) {
      allClauses_.push_back(c);
      if (static_cast<int>(c) != gather) residual_.push_back(c);
    }
    const bool fold = !query.caseSensitive();
    gatherAll_ = gather < 0 && !clauses.empty();
    if (gather >= 0) {
      // Each alternative with a literal has a scan of its own; the others
      // are checked entry by entry.
      for (size_t i : clauses[gather].words) {
        const QueryWord& w = *words_[i];
        if (w.impossible) continue;
        if (shortestScanLiteral(w) == 0) {
          entryWords_.push_back(i);
        } else if (w.regex) {
          // Any one of its literals; their letter case is always folded.
          for (const std::string& literal : w.regex->requiredLiterals()) {
            drivers_.emplace_back(literal, true);
            driverWords_.push_back(i);
          }
        } else {
          drivers_.emplace_back(requiredLiteral(w), fold);
          driverWords_.push_back(i);
        }
      }
    }
    checksEachEntry_ = gatherAll_ || !entryWords_.empty();
    stopEvery_ = std::max<size_t>(1, kStopCheckWork / std::max<size_t>(1, words_.size()));
    const NameFilter& filter = index_.nameFilter();
    const size_t blocks = filter.blockCount();
    size_t scanCost = 0;  // of the scans so far, in blocks read in a row
    for (const ByteSearcher& d : drivers_) {
      if (probes_.size() % 64 == 63) checkStop();
      if (manyWords_) {
        // Decided: the rest need no estimate.
        probes_.emplace_back();
        candidateBlocks_.push_back(blocks);
        continue;
      }
      probes_.push_back(filter.probeFor(d.needle()));
      // A sample of the summary tells how many blocks the probe lets
      // through; past one in kBlocksPerCandidate a plain scan of the names
      // is quicker (short needles of common letters).
      size_t mayHold = blocks;
      if (blocks >= kSampledBlocks && !probes_.back().empty()) {
        mayHold = filter.countMayHold(probes_.back(), std::max<size_t>(1, blocks / (64 * kSampleRuns)));
        if (mayHold * kBlocksPerCandidate > blocks) {
          probes_.back().clear();
          mayHold = blocks;
        }
      }
      candidateBlocks_.push_back(mayHold);
      scanCost += probes_.back().empty() ? blocks : mayHold * kBlocksPerCandidate + blocks / 64;
      manyWords_ = drivers_.size() >= kManyWordsAtLeast &&
                   scanCost > (blocks + 1) * kManyWordsPassBlocks;
    }
    if (manyWords_) prepareManyWords();
  }

  bool resolveScope() {
    if (!query_.includeDir().empty()) {
      collectTops(query_.includeDir(), false, include_);
      if (include_.empty()) return false;
    }
    if (!query_.excludeDir().empty() && query_.excludeDir()[0] == '/') collectTops(query_.excludeDir(), true, exclude_);
    return true;
  }

  // Ordered-region ranges to examine: included subtrees minus excluded ones.
  std::vector<IdRange> orderedRanges() const {
    EntryId orderedEnd = index_.orderedEnd();
    std::vector<IdRange> ranges;
    if (query_.includeDir().empty()) {
      ranges.push_back({0, orderedEnd});
    } else {
      for (const ScopeTop& t : include_)
        if (t.id < orderedEnd) ranges.push_back({t.withSelf ? t.id : t.id + 1, index_.orderedSubtreeEnd(t.id)});
    }
    std::vector<IdRange> cuts;
    for (const ScopeTop& t : exclude_)
      if (t.id < orderedEnd) cuts.push_back({t.id, index_.orderedSubtreeEnd(t.id)});
    auto byBegin = [](const IdRange& a, const IdRange& b) { return a.begin < b.begin; };
    std::sort(ranges.begin(), ranges.end(), byBegin);
    std::sort(cuts.begin(), cuts.end(), byBegin);
    std::vector<IdRange> out;
    for (IdRange r : ranges) {
      EntryId at = r.begin;
      if (!out.empty() && out.back().end > at) at = out.back().end;  // overlapping tops
      for (const IdRange& c : cuts) {
        if (c.end <= at || c.begin >= r.end) continue;
        if (c.begin > at) out.push_back({at, c.begin});
        at = std::max(at, c.end);
      }
      if (at < r.end) out.push_back({at, r.end});
    }
    return out;
  }

  // Matches among ids [r.begin, r.end) of the ordered region, appended in id order.
  void matchOrdered(IdRange r, std::vector<EntryId>& out) const {
    checkStop();
    if (r.begin >= r.end) return;
    if (query_.clauses().empty()) {
      size_t count = 0;
      for (EntryId e = r.begin; e < r.end; ++e) count += kindWanted(e);
      out.reserve(out.size() + count);
      for (EntryId e = r.begin; e < r.end; ++e)
        if (kindWanted(e)) out.push_back(e);
      return;
    }
    if (drivers_.empty()) {
      checkEntries(r, [](EntryId) { return false; }, [&out](EntryId e) { out.push_back(e); });
      return;
    }
    if (drivers_.size() == 1 && !checksEachEntry_) {
      scanArena(r, 0, out);
      return;
    }
    // Any word, several scans: each one's hits are marked in a bitmap of the
    // range. Merging lists would copy every hit so far for each word; the
    // bitmap costs a bit per entry, what a list of one entry in 32 does.
    RangeBits found(r);
    std::vector<EntryId> hits;
    if (manyWords_) scanManyWords(r, found);
    for (size_t i = 0; i < drivers_.size(); ++i) {
      if (manyWords_ && inManyWordsPass(i)) continue;
      checkStop();
      hits.clear();
      scanArena(r, i, hits);
      for (EntryId e : hits) found.set(e);
    }
    if (checksEachEntry_) {
      checkStop();
      checkEntries(r, [&found](EntryId e) { return found.test(e); }, [&found](EntryId e) { found.set(e); });
    }
    found.appendTo(out);
  }

  // Matches among the appended ids, each checked on its own, in tree order.
  void matchAppended(std::vector<EntryId>& out) const {
    std::string path;
    size_t untilStop = stopEvery_;
    for (EntryId e = index_.orderedEnd(); e < index_.size(); ++e) {
      if (--untilStop == 0) {
        untilStop = stopEvery_;
        checkStop();
      }
      if (!kindWanted(e)) continue;
      if (!query_.includeDir().empty() && !underTops(e, include_)) continue;
      if (!exclude_.empty() && underTops(e, exclude_)) continue;
      if (needPath_) {
        path.clear();
        index_.appendPath(e, path);
      }
      if (clausesMatch(e, path, allClauses_)) out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [this](EntryId a, EntryId b) { return index_.compareTreeOrder(a, b) < 0; });
  }

  size_t rangeBytes(IdRange r) const { return nameEnd(r.end) - index_.nameOffset(r.begin); }

  // Name bytes the drivers will read, from the share of blocks that may
  // hold them: it chooses how many threads share the scan.
  size_t estimatedScanBytes(size_t rangeBytes) const {
    const NameFilter& filter = index_.nameFilter();
    if (drivers_.empty() || filter.blockCount() == 0) return rangeBytes;
    size_t total = checksEachEntry_ ? rangeBytes : 0;
    // The pass for many words reads each byte once, but slowly.
    if (manyWords_) total += rangeBytes * kManyWordsPassBlocks;
    for (size_t i = 0; i < drivers_.size(); ++i)
      if (!manyWords_ || !inManyWordsPass(i)) total += rangeBytes / filter.blockCount() * candidateBlocks_[i];
    return total;
  }

 private:
  // Keeps the path of the entry being looked at, rebuilt incrementally: in
  // the ordered region a parent is always on the stack of the previous path.
  // Each level also records which path substring words its path already
  // holds: every path below holds them too, so only the part after the
  // parent's path is searched for the others.
  class PathBuilder {
   public:
    explicit PathBuilder(const SearchPlan& plan) : plan_(plan), index_(plan.index_) {}
    void moveTo(EntryId e) {
      EntryId p = index_.parentOf(e);
      while (!stack_.empty() && stack_.back().id != p) stack_.pop_back();
      if (stack_.empty()) {
        // Start of a range or a new root: put every ancestor on the stack so
        // that following siblings and cousins extend it.
        chain_.clear();
        for (EntryId a = e; a != kNoEntry; a = index_.parentOf(a)) chain_.push_back(a);
        path_.clear();
        index_.appendPath(chain_.back(), path_);
        stack_.push_back({chain_.back(), path_.size(), matchedFrom(0, 0)});
        for (size_t i = chain_.size() - 1; i-- > 0;) push(chain_[i]);
        return;
      }
      push(e);
    }
    std::string_view path() const { return path_; }
    // Bit i set: path substring word i of the plan occurs in path().
    uint64_t matched() const { return stack_.back().matched; }

   private:
    void push(EntryId e) {
      const Level& parent = stack_.back();
      path_.resize(parent.length);
      if (path_.size() != 1) path_.push_back('/');  // "/" is the only path of length 1
      path_.append(index_.nameOf(e));
      stack_.push_back({e, path_.size(), matchedFrom(parent.length, parent.matched)});
    }
    // parentLength 0: a root, whose whole path is new.
    uint64_t matchedFrom(size_t parentLength, uint64_t inherited) const {
      uint64_t m = inherited;
      bool fold = !plan_.query_.caseSensitive(), whole = plan_.query_.wholeWord();
      for (size_t i = 0; i < plan_.words_.size() && i < 64; ++i) {
        const QueryWord& w = *plan_.words_[i];
        if (w.kind != QueryWord::Kind::kPathSubstring || w.impossible || (m >> i) & 1) continue;
        if (parentLength == 0) {
          if (occursFrom(path_, w.text, fold, whole, 0)) m |= uint64_t{1} << i;
          continue;
        }
        // An occurrence not wholly inside the parent's path reaches into the
        // name, which has no '/': so it covers the slash before the name
        // with one of the word's slashes. Only those alignments are tried.
        size_t slash = parentLength == 1 ? 0 : parentLength;
        std::string_view text = w.text;
        for (size_t j = 0; j < text.size() && j <= slash; ++j) {
          if (text[j] != '/') continue;
          size_t at = slash - j;
          if (at + text.size() > path_.size()) continue;
          if (findInShort(std::string_view(path_).substr(at, text.size()), text, fold) != 0) continue;
          if (!whole || boundedOccurrence(path_, at, text.size())) {
            m |= uint64_t{1} << i;
            break;
          }
        }
      }
      return m;
    }
    struct Level {
      EntryId id;
      size_t length;
      uint64_t matched;
    };
    const SearchPlan& plan_;
    const Index& index_;
    std::string path_;
    std::vector<Level> stack_;
    std::vector<EntryId> chain_;
  };

  size_t nameEnd(EntryId e) const {
    return e < index_.size() ? index_.nameOffset(e) : index_.nameArena().size();
  }

  bool kindWanted(EntryId e) const {
    uint8_t f = index_.flagsOf(e);
    if (f & Index::kRemovedFlag) return false;
    return (wantMask_ & ((f & Index::kDirectoryFlag) ? 1u : 2u)) != 0;
  }

  void checkStop() const {
    if (stop_.requested()) throw SearchAbandoned();
  }

  // The entries of r not yet found that match one of entryWords_ (or, when
  // every entry is a candidate, all clauses), in id order.
  template <typename AlreadyFound, typename Found>
  void checkEntries(IdRange r, AlreadyFound alreadyFound, Found found) const {
    if (regexOverNames()) {
      scanRegexNames(r, alreadyFound, found);
    } else {
      checkEachEntry(r, alreadyFound, found);
    }
  }

  // The only entry word is a regex over the name, which can search the names
  // of a range in one go: a call per match instead of one per name.
  bool regexOverNames() const {
    if (gatherAll_ || entryWords_.size() != 1) return false;
    const QueryWord& w = *words_[entryWords_[0]];
    return w.kind == QueryWord::Kind::kNameRegex && w.regex && w.regex->canScanNames();
  }

  template <typename AlreadyFound, typename Found>
  void scanRegexNames(IdRange r, AlreadyFound alreadyFound, Found found) const {
    const RegexTerm& regex = *words_[entryWords_[0]]->regex;
    const std::string_view arena = index_.nameArena();
    const size_t end = nameEnd(r.end);
    // From the NUL before the first name, which stands for its start.
    size_t from = index_.nameOffset(r.begin);
    if (from > 0) --from;
    EntryId cursor = r.begin;
    size_t untilStop = stopEvery_;
    size_t start = 0, stop = 0;
    while (from < end && regex.findInNames(arena, from, end, start, stop)) {
      if (--untilStop == 0) {
        untilStop = stopEvery_;
        checkStop();
      }
      // A match from a NUL reaches back to the name it ends (for `$`),
      // unless that one is checked already or lies before the range.
      if (arena[start] == '\0' && start == from && ++start >= end) break;
      if (start >= end) break;  // an empty match at the range's end names no entry of it
      EntryId e = index_.entryAtOffset(start, cursor);
      if (e >= r.end) break;
      // Each name the match reaches into is checked on its own.
      for (;;) {
        std::string_view name = index_.nameOf(e);
        if (kindWanted(e) && !alreadyFound(e) && regex.matches(name) && (residual_.empty() || residualMatches(e)))
          found(e);
        from = index_.nameOffset(e) + name.size();  // its NUL
        if (from + 1 >= stop || e + 1 >= r.end) break;
        ++e;
      }
      cursor = e + 1;
    }
  }

  // Checks entryWords_ on every entry of r not yet found, in id order.
  template <typename AlreadyFound, typename Found>
  void checkEachEntry(IdRange r, AlreadyFound alreadyFound, Found found) const {
    PathBuilder paths(*this);
    size_t untilStop = stopEvery_;
    for (EntryId e = r.begin; e < r.end; ++e) {
      if (--untilStop == 0) {
        untilStop = stopEvery_;
        checkStop();
      }
      bool wanted = kindWanted(e) && !alreadyFound(e);
      if (needPath_) {
        // Every directory goes on the path stack, wanted or not: its
        // contents extend its path.
        if (!wanted && !index_.isDirectory(e)) continue;
        paths.moveTo(e);
      }
      if (wanted && candidateMatches(e, paths.path(), paths)) found(e);
    }
  }

  // Whether e matches one of the entry words (unless every entry is a
  // candidate) and the clauses left to check. paths knows the path
  // substring words.
  bool candidateMatches(EntryId e, std::string_view path, const PathBuilder& paths) const {
    if (!gatherAll_) {
      std::string_view name = index_.nameOf(e);
      bool any = false;
      for (size_t i : entryWords_) {
        if (termMatches(i, name, path, &paths)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    return clausesMatch(e, path, residual_, &paths);
  }

  // Whether e matches every positive clause of which (indexes into the
  // query's clauses) and no negated one.
  bool clausesMatch(EntryId e, std::string_view path, const std::vector<size_t>& which,
                    const PathBuilder* paths = nullptr) const {
    std::string_view name = index_.nameOf(e);
    const std::vector<QueryClause>& clauses = query_.clauses();
    for (size_t c : which) {
      bool m = false;
      for (size_t i : clauses[c].words) {
        if (termMatches(i, name, path, paths)) {
          m = true;
          break;
        }
      }
      if (m == clauses[c].negated) return false;
    }
    return true;
  }

  // The clauses left to check on a candidate, its path built if needed.
  bool residualMatches(EntryId e) const {
    std::string path;
    if (needPath_) index_.appendPath(e, path);
    return clausesMatch(e, path, residual_);
  }

  bool termMatches(size_t i, std::string_view name, std::string_view path, const PathBuilder* paths) const {
    if (paths && i < 64 && words_[i]->kind == QueryWord::Kind::kPathSubstring && !words_[i]->impossible)
      return ((paths->matched() >> i) & 1) != 0;
    return query_.wordMatches(*words_[i], name, path);
  }

  // Whether the word matches a name holding its literal at pos: a plain
  // word by that occurrence (a whole word if asked), any other by the name.
  bool occurrenceMatches(const QueryWord& word, std::string_view name, size_t pos, size_t length) const {
    if (word.kind == QueryWord::Kind::kNameSubstring) return !query_.wholeWord() || boundedOccurrence(name, pos, length);
    return query_.wordMatches(word, name, {});
  }

  // Finds the literal of the driver's word in the names of range r, then
  // checks the entry. With all-of, the other words are checked too.
  void scanArena(IdRange r, size_t driverIndex, std::vector<EntryId>& out) const {
    const ByteSearcher& searcher = drivers_[driverIndex];
    const NameFilter::Probe& probe = probes_[driverIndex];
    const QueryWord& word = *words_[driverWords_[driverIndex]];
    bool literalIsWord = word.kind == QueryWord::Kind::kNameSubstring;
    bool checkOthers = !residual_.empty();
    size_t pos = index_.nameOffset(r.begin);
    size_t end = nameEnd(r.end);
    EntryId cursor = r.begin;
    CandidateBlocks candidates;
    size_t block = SIZE_MAX;
    const NameFilter& filter = index_.nameFilter();
    std::string path;
    size_t untilStop = stopEvery_;
    for (;;) {
      size_t hit = findCandidate(searcher, probe, pos, end, candidates, block);
      if (hit == std::string_view::npos) break;
      if (--untilStop == 0) {
        untilStop = stopEvery_;
        checkStop();
      }
      // The block's first entry is a closer start than the previous hit.
      if (block < filter.blockCount() && filter.blockFirstEntry(block) > cursor) cursor = filter.blockFirstEntry(block);
      EntryId e = index_.entryAtOffset(hit, cursor);
      cursor = e;
      size_t nameBegin = index_.nameOffset(e);
      std::string_view name = index_.nameOf(e);
      size_t next = nameBegin + name.size() + 1;
      pos = next;
      if (!kindWanted(e)) continue;
      if (!occurrenceMatches(word, name, hit - nameBegin, searcher.size())) {
        if (literalIsWord) pos = hit + 1;  // a later occurrence in the same name may qualify
        continue;
      }
      if (checkOthers) {
        if (needPath_) {
          path.clear();
          index_.appendPath(e, path);
        }
        if (!clausesMatch(e, path, residual_)) continue;
      }
      out.push_back(e);
    }
  }

  // The pass for many words looks up each triple of the names among the
  // words' first triples, as the words are stored (lowercased when case is
  // folded); shorter words keep scans of their own.
  static constexpr size_t kTripleBits = size_t{1} << 24;
  bool inManyWordsPass(size_t driver) const {
    return drivers_[driver].size() >= 3 && drivers_[driver].foldCase() == !query_.caseSensitive();
  }
  static uint32_t tripleOf(const char* p) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 | static_cast<unsigned char>(p[2]);
  }

  void prepareManyWords() {
    firstTriples_.assign(kTripleBits / 64, 0);
    for (size_t i = 0; i < drivers_.size(); ++i) {
      if (!inManyWordsPass(i)) continue;
      uint32_t t = tripleOf(drivers_[i].needle().data());
      firstTriples_[t / 64] |= uint64_t{1} << (t % 64);
      byFirstTriple_.emplace_back(t, static_cast<uint32_t>(i));
    }
    std::sort(byFirstTriple_.begin(), byFirstTriple_.end());
  }

  // Marks the entries of range r whose names hold one of the words of the
  // pass; an entry found is not looked at again.
  void scanManyWords(IdRange r, RangeBits& found) const {
    const char* arena = index_.nameArena().data();
    const bool fold = !query_.caseSensitive();
    const size_t begin = index_.nameOffset(r.begin), end = nameEnd(r.end);
    EntryId cursor = r.begin;
    uint32_t t = 0;
    size_t have = 0;  // bytes in t
    for (size_t i = begin; i < end; ++i) {
      if ((i & 0xFFFFF) == 0) checkStop();
      t = (t << 8 | static_cast<unsigned char>(fold ? asciiLower(arena[i]) : arena[i])) & (kTripleBits - 1);
      if (++have < 3 || ((firstTriples_[t / 64] >> (t % 64)) & 1) == 0) continue;
      const size_t at = i - 2;
      auto words = std::equal_range(byFirstTriple_.begin(), byFirstTriple_.end(), std::make_pair(t, uint32_t{0}),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto w = words.first; w != words.second; ++w) {
        const ByteSearcher& searcher = drivers_[w->second];
        if (at + searcher.size() > end || !searcher.matchesAt(arena + at)) continue;
        EntryId e = index_.entryAtOffset(at, cursor);
        cursor = e;
        size_t nameBegin = index_.nameOffset(e);
        std::string_view name = index_.nameOf(e);
        if (!found.test(e) && kindWanted(e)) {
          if (!occurrenceMatches(*words_[driverWords_[w->second]], name, at - nameBegin, searcher.size())) continue;
          if (residual_.empty() || residualMatches(e)) found.set(e);
        }
        i = nameBegin + name.size();  // the name's end: nothing more to find in it
        have = 0;
        break;
      }
    }
  }

  static constexpr size_t kNearHitBytes = 8 * NameFilter::kBlockBytes;

  // Candidate blocks of one scan, found a batch at a time and prefetched: they
  // are mostly far apart and cold, so reading them one by one would wait for
  // memory on each.
  struct CandidateBlocks {
    static constexpr size_t kBatch = 32;
    size_t blocks[kBatch];
    size_t at = 0, count = 0;
    size_t nextFrom = SIZE_MAX;  // where the next batch starts looking
    size_t limit = 0;            // the first block past the summarised bytes searched
  };

  // The next occurrence of the driver starting in [pos, end), reading only
  // the arena blocks whose summary may hold it; hitBlock is then the block
  // of the hit (SIZE_MAX when unknown). Blocks begin at names, so no
  // occurrence crosses one.
  size_t findCandidate(const ByteSearcher& searcher, const NameFilter::Probe& probe, size_t pos, size_t end,
                       CandidateBlocks& cand, size_t& hitBlock) const {
    const char* arena = index_.nameArena().data();
    const NameFilter& filter = index_.nameFilter();
    size_t covered = std::min(end, filter.coveredEnd());
    hitBlock = SIZE_MAX;
    if (pos >= covered) return searcher.find(arena, pos, end);
    if (probe.empty()) {
      // The hit's block is still the nearest place to look up its entry
      // from: the last hit may be far behind.
      size_t hit = searcher.find(arena, pos, end);
      // A hit close behind the last is found quicker from there (dense hits
      // of a short word) than by a search over every block.
      if (hit < covered && hit - pos > kNearHitBytes) hitBlock = filter.blockAt(hit);
      return hit;
    }
    if (cand.nextFrom == SIZE_MAX) {
      cand.nextFrom = filter.blockAt(pos);
      cand.limit = filter.firstBlockFrom(covered);
    }
    for (;;) {
      if (cand.at == cand.count) {
        cand.at = cand.count = 0;
        size_t b = cand.nextFrom;
        while (cand.count < CandidateBlocks::kBatch) {
          b = filter.nextMayHold(b, probe);
          if (b >= cand.limit) break;
          cand.blocks[cand.count++] = b;
          filter.prefetchBlock(b);
          ++b;
        }
        cand.nextFrom = b;
        if (cand.count == 0) break;
        // Where each block starts is known only once its entry in the
        // filter's tables has arrived: all of those are asked for first.
        for (size_t i = 0; i < cand.count; ++i) {
          size_t c = cand.blocks[i];
          // From the line the block starts in, kBlockBytes and one line more:
          // a block runs kBlockBytes and a name, so it mostly ends there. A
          // fixed span needs only the block's start before the loads go out.
          constexpr uintptr_t kLine = 64;
          const uintptr_t line = reinterpret_cast<uintptr_t>(arena + filter.blockBegin(c)) & ~(kLine - 1);
          for (uintptr_t at = line; at < line + NameFilter::kBlockBytes + kLine; at += kLine)
            __builtin_prefetch(reinterpret_cast<const char*>(at));
          // A hit is looked up from the block's first entry.
          index_.prefetchEntry(filter.blockFirstEntry(c));
        }
      }
      size_t first = cand.blocks[cand.at];
      if (filter.blockEnd(first) <= pos) {
        ++cand.at;
        continue;
      }
      // One search over a run of adjacent candidates.
      size_t last = cand.at;
      while (last + 1 < cand.count && cand.blocks[last + 1] == cand.blocks[last] + 1) ++last;
      size_t from = std::max(pos, filter.blockBegin(first));
      size_t stop = std::min(filter.blockEnd(cand.blocks[last]), covered);
      size_t hit = searcher.find(arena, from, stop);
      if (hit != std::string_view::npos) {
        while (filter.blockEnd(cand.blocks[cand.at]) <= hit) ++cand.at;
        hitBlock = cand.blocks[cand.at];
        return hit;
      }
      cand.at = last + 1;
      pos = stop;
    }
    return covered < end ? searcher.find(arena, std::max(pos, covered), end) : std::string_view::npos;
  }

  // The entries at dir (if withSelf) and below it: the entry at that path
  // and every root lying strictly below it.
  void collectTops(const std::string& dir, bool withSelf, std::vector<ScopeTop>& tops) const {
    EntryId d = index_.findPath(dir);
    if (d != kNoEntry) tops.push_back({d, withSelf});
    for (EntryId root : index_.roots()) {
      std::string_view path = index_.rootPath(root);
      if (root != d && path != dir && isAtOrBelow(path, dir)) tops.push_back({root, true});
    }
  }

  bool underTops(EntryId e, const std::vector<ScopeTop>& tops) const {
    for (EntryId a = e; a != kNoEntry; a = index_.parentOf(a))
      for (const ScopeTop& t : tops)
        if (t.id == a && (a != e || t.withSelf)) return true;
    return false;
  }

  const Index& index_;
  const Query& query_;
  const SearchStop& stop_;
  std::vector<const QueryWord*> words_;
  std::vector<size_t> entryWords_;  // of the gathering clause: checked on each entry
  std::vector<size_t> residual_;    // clauses checked on each candidate
  std::vector<size_t> allClauses_;  // 0 .. clauses - 1
  bool gatherAll_ = false;          // no positive clause: every entry is a candidate
  std::vector<ByteSearcher> drivers_;
  std::vector<size_t> driverWords_;        // per driver: its word in words_
  std::vector<NameFilter::Probe> probes_;  // one per driver
  std::vector<size_t> candidateBlocks_;    // per driver: blocks its probe lets through, estimated
  bool manyWords_ = false;                 // any word: one pass looks for the words of 3 bytes or more
  std::vector<uint64_t> firstTriples_;     // bit per triple: the first of such a word
  std::vector<std::pair<uint32_t, uint32_t>> byFirstTriple_;  // (first triple, driver), sorted
  bool checksEachEntry_ = false;           // some words are checked on every entry of a range
  size_t stopEvery_ = 1;                   // entries or hits between two looks at stop_
  bool needPath_ = false;
  unsigned wantMask_ = 0;
  std::vector<ScopeTop> include_, exclude_;
};

// A part of a scan on a thread of its own reads at least this many name
// bytes: less costs more to hand over than it saves.
constexpr size_t kPartBytes = size_t{2} << 20;

}  // namespace

std::vector<EntryId> search(const Index& index, const Query& query, const SearchStop& stop) {
  std::vector<EntryId> out;
  if (query.matchesNothing() || index.size() == 0) return out;
  SearchPlan plan(index, query, stop);
  if (!plan.resolveScope()) return out;
  std::vector<IdRange> ranges = plan.orderedRanges();

  size_t totalBytes = 0;
  for (const IdRange& r : ranges) totalBytes += plan.rangeBytes(r);
  size_t parts = std::clamp<size_t>(plan.estimatedScanBytes(totalBytes) / kPartBytes, 1, parallelPartsLimit());
  if (parts > 1) {
    // The ranges cut at entry boundaries into parts of about equal bytes,
    // each scanned on a thread of its own and joined in order.
    std::vector<std::vector<IdRange>> partRanges(parts);
    size_t acc = 0, p = 0;
    for (const IdRange& r : ranges) {
      size_t bytes = plan.rangeBytes(r);
      EntryId begin = r.begin;
      while (p + 1 < parts) {
        size_t boundary = totalBytes / parts * (p + 1);
        if (acc + bytes <= boundary) break;  // the next cut lies past this range
        if (acc >= boundary) {               // or before it: the range opens the next part
          ++p;
          continue;
        }
        size_t target = index.nameOffset(r.begin) + (boundary - acc);
        EntryId cut = std::max<EntryId>(index.entryAtOffset(target, begin), begin + 1);
        if (cut >= r.end) break;
        partRanges[p++].push_back({begin, cut});
        begin = cut;
      }
      partRanges[p].push_back({begin, r.end});
      acc += bytes;
    }
    std::vector<std::vector<EntryId>> partOut(parts);
    runParts(parts, [&](size_t i) {
      RegexTerm::MatchSlot slot(i);  // parts run at once, each on its own copies
      // Found into a list of the part's own: the lists' headers share a
      // cache line, and a hit pushed to one would take it from the others.
      std::vector<EntryId> found;
      for (const IdRange& r : partRanges[i]) plan.matchOrdered(r, found);
      partOut[i] = std::move(found);
    });
    // Joined in a list of the exact size: grown step by step, a long one
    // would be mapped and faulted in several times over, and copied again
    // when trimmed to its size.
    size_t hits = 0;
    for (const std::vector<EntryId>& found : partOut) hits += found.size();
    out.reserve(hits);
    for (const std::vector<EntryId>& found : partOut) out.insert(out.end(), found.begin(), found.end());
  } else {
    for (const IdRange& r : ranges) plan.matchOrdered(r, out);
  }

  std::vector<EntryId> appended;
  plan.matchAppended(appended);
  if (!appended.empty()) {
    // Each appended match goes where tree order puts it among the others.
    std::vector<EntryId> merged;
    merged.reserve(out.size() + appended.size());
    auto at = out.begin();
    for (EntryId a : appended) {
      auto pos = std::lower_bound(at, out.end(), a, [&index](EntryId x, EntryId y) {
        return index.compareTreeOrder(x, y) < 0;
      });
      merged.insert(merged.end(), at, pos);
      merged.push_back(a);
      at = pos;
    }
    merged.insert(merged.end(), at, out.end());
    out.swap(merged);
  }
  return out;
}

}  // namespace trovex
