/*
 * Finds a fixed byte string in a large buffer by testing many start positions at once and
 * confirming the few that survive. ByteSearcher prepares the needle and two or-masks once; find()
 * then runs the widest vector loop available, passes its position i on to the next narrower loop
 * and leaves the tail to findScalar(). Since i moves only past positions already ruled out, the
 * steps together yield the first hit. findInShort() and wildcardMatch() work on single short
 * strings and need no preparation.
 */
#include "trovex/index/byte_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define XTROV_HAVE_AVX2_PATH 1
#endif

namespace trovex {

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

ByteSearcher::ByteSearcher(std::string_view needle, bool foldCase)
    : needle_(foldCase ? asciiLowered(needle) : std::string(needle)), foldCase_(foldCase) {
  if (needle_.empty()) return;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), and no byte but those two ends up as 0x61,
  // so one or and one compare test a letter exactly. For other needle bytes the mask must stay 0:
  // with it, a needle '`' (0x60) would also match '@' (0x40).
  auto orFor = [foldCase](char c) -> unsigned char { return foldCase && c >= 'a' && c <= 'z' ? 0x20 : 0; };
  firstOr_ = orFor(needle_.front());
  lastOr_ = orFor(needle_.back());
}

// Reads size() bytes from at without a bound of its own, so callers check first that they fit.
// When folding, only the haystack byte is lowered, because the constructor has lowered the needle
// already.
bool ByteSearcher::matchesAt(const char* at) const {
  if (!foldCase_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  for (size_t i = 0; i < needle_.size(); ++i)
    if (asciiLower(at[i]) != needle_[i]) return false;
  return true;
}

size_t ByteSearcher::findScalar(const char* haystack, size_t from, size_t end) const {
  size_t k = needle_.size();
  // An empty needle occurs at once, at from itself, as long as from is not past the end.
  if (k == 0) return from <= end ? from : std::string_view::npos;
  const unsigned char first = static_cast<unsigned char>(needle_.front());
  for (size_t i = from; i + k <= end; ++i) {
    if ((static_cast<unsigned char>(haystack[i]) | firstOr_) == first && matchesAt(haystack + i)) return i;
  }
  return std::string_view::npos;
}

#if defined(XTROV_HAVE_AVX2_PATH)
namespace {
// Asked of the processor once at start-up: the AVX2 function is compiled in regardless of the
// build's own target, and running it on a processor without AVX2 would fault.
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace

// As the 16-byte loop below, 32 positions at a time, and a needle's middle
// byte must match too: needles of common letters (short ones above all)
// otherwise leave many positions to compare byte by byte. Without a hit, `i`
// is left where a shorter step has to take over.
__attribute__((target("avx2"))) size_t ByteSearcher::findAvx2(const char* haystack, size_t& i,
                                                               size_t end) const {
  const size_t k = needle_.size();
  const size_t mid = k / 2;
  const unsigned char midOr = foldCase_ && needle_[mid] >= 'a' && needle_[mid] <= 'z' ? 0x20 : 0;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(needle_.front()));
  const __m256i middle = _mm256_set1_epi8(static_cast<char>(needle_[mid]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(needle_.back()));
  const __m256i firstOr = _mm256_set1_epi8(static_cast<char>(firstOr_));
  const __m256i middleOr = _mm256_set1_epi8(static_cast<char>(midOr));
  const __m256i lastOr = _mm256_set1_epi8(static_cast<char>(lastOr_));
  // The furthest load starts at i + k - 1 and covers 32 bytes, so this bound keeps it inside the
  // buffer. With k = 5 and end = 100 the last block may start at i = 64, since 64 + 4 + 32 = 100.
  for (; i + k - 1 + 32 <= end; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + i));
    __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + i + mid));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + i + k - 1));
    __m256i eq = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, firstOr), first),
                         _mm256_cmpeq_epi8(_mm256_or_si256(b, lastOr), last)),
        _mm256_cmpeq_epi8(_mm256_or_si256(m, middleOr), middle));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    while (mask != 0) {
      // Bit n of the mask stands for position i + n, so taking the lowest set bit first keeps the
      // result the earliest occurrence.
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // With up to three bytes, first, middle and last are the whole needle, and the vector
      // compare has already settled the match.
      if (k <= 3 || matchesAt(haystack + i + bit)) return i + bit;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}
#endif

size_t ByteSearcher::find(const char* haystack, size_t from, size_t end) const {
  size_t k = needle_.size();
  // An empty needle, or a range too short to hold the needle, never reaches the vector loops,
  // which read needle_.front() and compute k - 1.
  if (k == 0 || from + k > end) return findScalar(haystack, from, end);
  size_t i = from;
#if defined(XTROV_HAVE_AVX2_PATH)
  if (kAvx2) {
    size_t hit = findAvx2(haystack, i, end);
    if (hit != std::string_view::npos) return hit;
  }
#endif
#if defined(__SSE2__)
  // Candidates are positions whose first and last bytes both match; 16 at a
  // time, then the bytes between are compared.
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle_.front()));
  const __m128i last = _mm_set1_epi8(static_cast<char>(needle_.back()));
  const __m128i firstOr = _mm_set1_epi8(static_cast<char>(firstOr_));
  const __m128i lastOr = _mm_set1_epi8(static_cast<char>(lastOr_));
  for (; i + k - 1 + 16 <= end; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i + k - 1));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstOr), first),
                               _mm_cmpeq_epi8(_mm_or_si128(b, lastOr), last));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // Only two bytes are compared here, so a needle of three already needs matchesAt().
      if (k <= 2 || matchesAt(haystack + i + bit)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  // Takes the starts for which a full block no longer fits; without the vector paths i is still
  // from and this searches everything.
  return findScalar(haystack, i, end);
}

size_t findInShort(std::string_view haystack, std::string_view needle, bool foldCase, size_t from) {
  size_t k = needle.size();
  if (k > haystack.size()) return std::string_view::npos;
  if (!foldCase) return haystack.find(needle, from);
  for (size_t i = from; i + k <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < k && asciiLower(haystack[i + j]) == needle[j]) ++j;
    if (j == k) return i;
  }
  return std::string_view::npos;
}

bool wildcardMatch(std::string_view pattern, std::string_view subject, bool foldCase) {
  // Greedy with backtracking to the last '*': linear in practice, never
  // exponential.
  size_t p = 0, s = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Let the star match nothing at first and remember where it stood. Testing for '*' before
      // the literal case keeps a '*' in the subject from using it up as an ordinary byte.
      starP = p++;
      starS = s;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || pattern[p] == (foldCase ? asciiLower(subject[s]) : subject[s]))) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      // Let the last star swallow one more byte and retry from behind it. For "a*b" on "acbb" the
      // star first takes "c", then "cb" when the pattern ends one byte early, and the second 'b'
      // completes the match.
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace trovex
