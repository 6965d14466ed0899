#include "trovex/index/name_filter.h"

#include <algorithm>

#include "trovex/index/byte_search.h"

namespace trovex {
namespace {

// Two positions per triple: with about a hundred distinct triples in a block,
// a triple that is absent then passes in about one block in nine instead of
// one in five, and blocks that hold only some triples of a needle are ruled out
// far more often.
struct TriplePositions {
  unsigned first, second;
};

TriplePositions triplePositions(char a, char b, char c) {
  uint64_t t = (static_cast<uint64_t>(static_cast<unsigned char>(asciiLower(a))) << 16) |
               (static_cast<uint64_t>(static_cast<unsigned char>(asciiLower(b))) << 8) |
               static_cast<unsigned char>(asciiLower(c));
  uint64_t h = (t + 1) * 0x9E3779B97F4A7C15u;
  return {static_cast<unsigned>(h >> 55), static_cast<unsigned>(h >> 46) & 511u};
}
static_assert(NameFilter::kPositions == 512, "triplePositions yields 9 bits each");

}  // namespace

NameFilter::Probe NameFilter::probeFor(std::string_view needle) {
  Probe probe;
  for (size_t i = 0; i + 3 <= needle.size(); ++i) {
    TriplePositions at = triplePositions(needle[i], needle[i + 1], needle[i + 2]);
    probe.push_back(static_cast<uint16_t>(at.first));
    probe.push_back(static_cast<uint16_t>(at.second));
  }
  std::sort(probe.begin(), probe.end());
  probe.erase(std::unique(probe.begin(), probe.end()), probe.end());
  return probe;
}

void NameFilter::clear() {
  starts_.clear();
  firstEntries_.clear();
  bits_.clear();
  coveredEnd_ = 0;
}

void NameFilter::reserve(size_t nameBytes) {
  size_t blocks = nameBytes / kBlockBytes + 1;
  starts_.reserve(blocks);
  firstEntries_.reserve(blocks);
  bits_.reserve((blocks + kChunkBlocks - 1) / kChunkBlocks * kChunkWords);
}

void NameFilter::add(uint32_t id, uint32_t nameOffset, std::string_view name) {
  if (starts_.empty() || nameOffset - starts_.back() >= kBlockBytes) {
    // Grow by an eighth, as the index's own arrays do.
    if (starts_.size() == starts_.capacity()) {
      starts_.reserve(starts_.capacity() + starts_.capacity() / 8 + 256);
      firstEntries_.reserve(starts_.capacity());
    }
    if (starts_.size() % kChunkBlocks == 0) bits_.insert(bits_.end(), kChunkWords, 0);
    starts_.push_back(nameOffset);
    firstEntries_.push_back(id);
  }
  size_t block = starts_.size() - 1;
  uint64_t* words = &bits_[block / kChunkBlocks * kChunkWords] + (block % kChunkBlocks) / 64;
  uint64_t bit = uint64_t{1} << (block % 64);
  for (size_t i = 0; i + 3 <= name.size(); ++i) {
    TriplePositions at = triplePositions(name[i], name[i + 1], name[i + 2]);
    words[at.first * kWordsPerPosition] |= bit;
    words[at.second * kWordsPerPosition] |= bit;
  }
  coveredEnd_ = nameOffset + name.size() + 1;
}

size_t NameFilter::blockAt(size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(offset));
  return static_cast<size_t>(it - starts_.begin()) - 1;
}

size_t NameFilter::firstBlockFrom(size_t offset) const {
  auto it = std::lower_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(std::min<size_t>(offset, UINT32_MAX)));
  return static_cast<size_t>(it - starts_.begin());
}

size_t NameFilter::nextMayHold(size_t block, const Probe& probe) const {
  size_t n = starts_.size();
  while (block < n) {
    // 64 blocks at a time: the and of the needle's runs.
    const uint64_t* words = chunkWords(block) + (block % kChunkBlocks) / 64;
    uint64_t m = ~uint64_t{0} << (block % 64);
    for (uint16_t p : probe) m &= words[p * kWordsPerPosition];
    if (m != 0) return std::min(n, block - block % 64 + static_cast<size_t>(__builtin_ctzll(m)));
    block = block - block % 64 + 64;
  }
  return n;
}

size_t NameFilter::countMayHold(const Probe& probe, size_t sampleEvery) const {
  size_t n = starts_.size(), count = 0;
  for (size_t block = 0; block < n; block += 64 * sampleEvery) {
    const uint64_t* words = chunkWords(block) + (block % kChunkBlocks) / 64;
    uint64_t m = n - block >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - block)) - 1;
    for (uint16_t p : probe) m &= words[p * kWordsPerPosition];
    count += static_cast<size_t>(__builtin_popcountll(m));
  }
  return count * sampleEvery;
}

}  // namespace trovex
