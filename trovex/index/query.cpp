#include "trovex/index/query.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/lexical_path.h"
#include "common/path_below.h"
#include "trovex/index/byte_search.h"
#include "trovex/index/parallel_parts.h"

namespace trovex {
namespace {

bool isWildcard(const QueryWord& w) {
  return w.kind == QueryWord::Kind::kNamePattern || w.kind == QueryWord::Kind::kPathPattern;
}

bool isPathWord(const QueryWord& w) {
  return w.kind == QueryWord::Kind::kPathSubstring || w.kind == QueryWord::Kind::kPathPattern;
}

// The longest run of a word that every matching name must contain.
std::string_view requiredLiteral(const QueryWord& w) {
  if (w.kind == QueryWord::Kind::kNameSubstring) return w.text;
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
      if (!w.impossible && !isWildcard(w) && isPathWord(w) == (path == 1)) texts.push_back(w.text);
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
    if (w.impossible) continue;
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

}  // namespace

Query::Query(const QueryOptions& options)
    : includeDir_(normalisePath(options.includeDir)),
      excludeDir_(normalisePath(options.excludeDir)),
      matchAny_(options.matchAny),
      wholeWord_(options.wholeWord),
      caseSensitive_(options.caseSensitive),
      returnDirs_(options.returnDirs),
      returnFiles_(options.returnFiles) {
  std::string_view text = options.text;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end == pos) break;
    std::string_view raw = text.substr(pos, end - pos);
    QueryWord w;
    bool pattern = raw.find_first_of("*?") != std::string_view::npos;
    bool path = raw.find('/') != std::string_view::npos;
    w.kind = path ? (pattern ? QueryWord::Kind::kPathPattern : QueryWord::Kind::kPathSubstring)
                  : (pattern ? QueryWord::Kind::kNamePattern : QueryWord::Kind::kNameSubstring);
    w.text = caseSensitive_ ? std::string(raw) : asciiLowered(raw);
    w.impossible = raw.find('\0') != std::string_view::npos;
    // A word given twice asks nothing new, and each word costs a pass.
    if (seen.insert(w.text).second) words_.push_back(std::move(w));
    pos = end;
  }
  if (matchAny_ && words_.size() > 1) dropCoveredWords(words_, wholeWord_);
}

bool Query::matchesNothing() const {
  if (!returnDirs_ && !returnFiles_) return true;
  if (!includeDir_.empty() && includeDir_[0] != '/') return true;
  if (words_.empty()) return false;
  if (matchAny_)
    return std::all_of(words_.begin(), words_.end(), [](const QueryWord& w) { return w.impossible; });
  return std::any_of(words_.begin(), words_.end(), [](const QueryWord& w) { return w.impossible; });
}

bool Query::wordMatches(const QueryWord& word, std::string_view name, std::string_view path) const {
  if (word.impossible) return false;
  std::string_view subject = isPathWord(word) ? path : name;
  bool fold = !caseSensitive_;
  if (isWildcard(word)) return wildcardMatch(word.text, subject, fold);
  return occursFrom(subject, word.text, fold, wholeWord_, 0);
}

bool Query::matches(const Index& index, EntryId id) const {
  if (id >= index.size() || !index.isLive(id)) return false;
  if (!(index.isDirectory(id) ? returnDirs_ : returnFiles_)) return false;
  std::string path = index.pathOf(id);
  if (!includeDir_.empty() && (path == includeDir_ || !isAtOrBelow(path, includeDir_))) return false;
  if (!excludeDir_.empty() && isAtOrBelow(path, excludeDir_)) return false;
  if (words_.empty()) return true;
  std::string_view name = index.nameOf(id);
  for (const QueryWord& w : words_) {
    bool m = wordMatches(w, name, path);
    if (m && matchAny_) return true;
    if (!m && !matchAny_) return false;
  }
  return !matchAny_;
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
      if (w.impossible) continue;  // cannot match: irrelevant for any-of, excluded earlier for all-of
      allWords_.push_back(words_.size());
      words_.push_back(&w);
      if (isPathWord(w)) needPath_ = true;
    }
    bool fold = !query.caseSensitive();
    if (!query.matchAny()) {
      // Scan for the longest literal; verify the rest per candidate.
      size_t best = 0;
      for (size_t i = 0; i < words_.size(); ++i) {
        std::string_view lit = requiredLiteral(*words_[i]);
        if (lit.size() > best) {
          best = lit.size();
          driver_ = static_cast<int>(i);
        }
      }
      if (driver_ >= 0) {
        drivers_.emplace_back(requiredLiteral(*words_[driver_]), fold);
        driverWords_.push_back(static_cast<size_t>(driver_));
      }
      entryWords_ = allWords_;
      checksEachEntry_ = !words_.empty() && driver_ < 0;
    } else {
      // Each word with a literal has a scan of its own; only the others are
      // checked entry by entry.
      for (size_t i = 0; i < words_.size(); ++i) {
        std::string_view lit = requiredLiteral(*words_[i]);
        if (lit.empty()) {
          entryWords_.push_back(i);
          continue;
        }
        drivers_.emplace_back(lit, fold);
        driverWords_.push_back(i);
      }
      checksEachEntry_ = !entryWords_.empty();
    }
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
      manyWords_ = query.matchAny() && drivers_.size() >= kManyWordsAtLeast &&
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
    if (words_.empty()) {
      size_t count = 0;
      for (EntryId e = r.begin; e < r.end; ++e) count += kindWanted(e);
      out.reserve(out.size() + count);
      for (EntryId e = r.begin; e < r.end; ++e)
        if (kindWanted(e)) out.push_back(e);
      return;
    }
    if (drivers_.empty()) {
      checkEachEntry(r, [](EntryId) { return false; }, [&out](EntryId e) { out.push_back(e); });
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
      checkEachEntry(r, [&found](EntryId e) { return found.test(e); }, [&found](EntryId e) { found.set(e); });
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
      if (words_.empty() || wordsMatch(e, path, allWords_, -1)) out.push_back(e);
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
        if (w.kind != QueryWord::Kind::kPathSubstring || (m >> i) & 1) continue;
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
      if (wanted && wordsMatch(e, paths.path(), entryWords_, -1, &paths)) found(e);
    }
  }

  // Checks the words of which (indexes into words_). skip: one of them
  // already known to match. paths, when given, already knows the path
  // substring words.
  bool wordsMatch(EntryId e, std::string_view path, const std::vector<size_t>& which, int skip,
                  const PathBuilder* paths = nullptr) const {
    std::string_view name = index_.nameOf(e);
    bool any = query_.matchAny();
    for (size_t i : which) {
      if (static_cast<int>(i) == skip) {
        if (any) return true;
        continue;
      }
      bool m = paths && i < 64 && words_[i]->kind == QueryWord::Kind::kPathSubstring
                   ? ((paths->matched() >> i) & 1) != 0
                   : query_.wordMatches(*words_[i], name, path);
      if (m && any) return true;
      if (!m && !any) return false;
    }
    return !any;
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
    const int wordIndex = static_cast<int>(driverWords_[driverIndex]);
    const QueryWord& word = *words_[driverWords_[driverIndex]];
    bool literalIsWord = word.kind == QueryWord::Kind::kNameSubstring;
    bool checkOthers = !query_.matchAny() && words_.size() > 1;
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
        if (!wordsMatch(e, path, entryWords_, wordIndex)) continue;
      }
      out.push_back(e);
    }
  }

  // The pass for many words looks up each triple of the names among the
  // words' first triples, as the words are stored (lowercased when case is
  // folded); shorter words keep scans of their own.
  static constexpr size_t kTripleBits = size_t{1} << 24;
  bool inManyWordsPass(size_t driver) const { return drivers_[driver].size() >= 3; }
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
          found.set(e);
        }
        i = nameBegin + name.size();  // the name's end: nothing more to find in it
        have = 0;
        break;
      }
    }
  }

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
      if (hit < covered) hitBlock = filter.blockAt(hit);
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
  std::vector<size_t> allWords_;    // 0 .. words_.size() - 1
  std::vector<size_t> entryWords_;  // checked on each entry (all-of: on each candidate)
  std::vector<ByteSearcher> drivers_;
  std::vector<size_t> driverWords_;        // per driver: its word in words_
  std::vector<NameFilter::Probe> probes_;  // one per driver
  std::vector<size_t> candidateBlocks_;    // per driver: blocks its probe lets through, estimated
  bool manyWords_ = false;                 // any word: one pass looks for the words of 3 bytes or more
  std::vector<uint64_t> firstTriples_;     // bit per triple: the first of such a word
  std::vector<std::pair<uint32_t, uint32_t>> byFirstTriple_;  // (first triple, driver), sorted
  int driver_ = -1;                        // all-of: the word that drives the scan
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
      for (const IdRange& r : partRanges[i]) plan.matchOrdered(r, partOut[i]);
    });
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
