// ByteSearcher::find against a byte-by-byte search: every needle length the
// vector loops treat differently, hits near every boundary of 16 and 32
// bytes and at the very end, folded and exact, over a small alphabet so that
// first, middle and last bytes often match where the needle does not.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "trovex/index/byte_search.h"

namespace trovex {
namespace {

size_t naiveFind(const std::string& hay, size_t from, size_t end, const std::string& needle, bool fold) {
  for (size_t i = from; i + needle.size() <= end; ++i) {
    size_t j = 0;
    while (j < needle.size() && (fold ? asciiLower(hay[i + j]) == asciiLower(needle[j]) : hay[i + j] == needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string::npos;
}

TEST(ByteSearcherTest, FindsWhatAByteByByteSearchFinds) {
  // Letters of both cases and the bytes a case fold by 0x20 could confuse with them.
  static const char kAlphabet[] = "aAbB@`[{.\x01\xC1\xE1";
  std::mt19937 rng(11);
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    return s;
  };
  size_t hits = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string hay = randomText(rng() % 100);
    std::string needle = randomText(1 + rng() % 7);
    // Plant the needle, often right at the end, where the loops hand over.
    if (rng() % 2 && needle.size() <= hay.size()) {
      size_t at = rng() % 3 == 0 ? hay.size() - needle.size() : rng() % (hay.size() - needle.size() + 1);
      hay.replace(at, needle.size(), needle);
    }
    bool fold = rng() % 2 == 0;
    ByteSearcher searcher(needle, fold);
    size_t from = hay.empty() ? 0 : rng() % (hay.size() / 4 + 1);
    size_t end = hay.size() - (hay.empty() ? 0 : rng() % (hay.size() / 8 + 1));
    size_t want = naiveFind(hay, from, end, needle, fold);
    hits += want != std::string::npos;
    ASSERT_EQ(searcher.find(hay.data(), from, end), want)
        << "needle '" << needle << "' fold " << fold << " in '" << hay << "' [" << from << ", " << end << ")";
  }
  EXPECT_GT(hits, 1000u);
}

}  // namespace
}  // namespace trovex
