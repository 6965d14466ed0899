/*
 * Turns names into sliced triple bitmaps and finds the blocks a needle could be in. To use a
 * census, names go through TripleCensus first, its common() is handed to clear(), and add() then
 * summarises the names with that choice. For a search, probeFor() turns the needle into positions,
 * and nextMayHold() and countMayHold() AND the runs of those positions, 64 blocks per step. Both
 * sides must derive positions from the same hash and the same common_, or a block holding the
 * needle could be skipped.
 */
#include "trovex/index/name_filter.h"

#include <algorithm>
#include <bitset>

#include "trovex/index/byte_search.h"

namespace trovex {
namespace {

// The case-folded triple starting at p.
uint32_t tripleAt(const char* p) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(asciiLower(p[0]))) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(asciiLower(p[1]))) << 8) |
         static_cast<unsigned char>(asciiLower(p[2]));
}

// Adding one keeps a triple of three zero bytes from hashing to 0, which would put all its
// positions at 0.
uint64_t tripleHash(uint32_t triple) { return (uint64_t{triple} + 1) * 0x9E3779B97F4A7C15u; }

// Nine bits each, from the top of the hash down.
unsigned position(uint64_t hash, unsigned k) { return static_cast<unsigned>(hash >> (55 - 9 * k)) & 511u; }
static_assert(NameFilter::kPositions == 512, "positions are 9 bits each");

unsigned censusBucket(uint32_t triple) {
  return static_cast<unsigned>((uint64_t{triple} * 0xD6E8FEB86659FD93u) >> 48);
}
static_assert(NameFilter::kCensusBuckets == 1u << 16, "buckets are 16 bits");

}  // namespace

NameFilter::TripleCensus::TripleCensus() : blocks_(kCensusBuckets), lastBlock_(kCensusBuckets) {}

void NameFilter::TripleCensus::add(uint32_t nameOffset, std::string_view name) {
  // Blocks are cut as add() below cuts them.
  if (block_ == 0 || nameOffset - blockStart_ >= kBlockBytes) {
    // Blocks are numbered from 1, so the initial 0 in lastBlock_ means no block yet. Blocks 1, 9,
    // 17 and so on are the ones counted.
    ++block_;
    blockStart_ = nameOffset;
    if (block_ % kCensusEvery == 1) ++counted_;
  }
  if (block_ % kCensusEvery != 1) return;
  for (size_t i = 0; i + 3 <= name.size(); ++i) {
    unsigned b = censusBucket(tripleAt(name.data() + i));
    // A block counts once per bucket, however often its names repeat the triple.
    if (lastBlock_[b] != block_) {
      lastBlock_[b] = block_;
      ++blocks_[b];
    }
  }
}

NameFilter::CommonTriples NameFilter::TripleCensus::common() const {
  CommonTriples out(kCensusBuckets / 64);
  // The division rounds down: with 1000 blocks counted a bucket needs more than 20, and with fewer
  // than 50 a single block is enough.
  for (unsigned b = 0; b < kCensusBuckets; ++b)
    if (blocks_[b] > counted_ / kCommonShare) out[b / 64] |= uint64_t{1} << (b % 64);
  return out;
}

bool NameFilter::isCommon(uint32_t triple) const {
  if (common_.empty()) return false;
  unsigned b = censusBucket(triple);
  return (common_[b / 64] >> (b % 64)) & 1;
}

NameFilter::Probe NameFilter::probeFor(std::string_view needle) const {
  // The rare triples' positions first: a scan that tests them first can
  // mostly stop before it reaches the others.
  Probe rare, common;
  for (size_t i = 0; i + 3 <= needle.size(); ++i) {
    uint32_t t = tripleAt(needle.data() + i);
    uint64_t h = tripleHash(t);
    Probe& into = isCommon(t) ? common : rare;
    // Must mirror add(): a common triple sets only two positions there, so testing its third could
    // rule out a block that holds it.
    for (unsigned k = 0, n = &into == &common ? 2 : 3; k < n; ++k) into.push_back(static_cast<uint16_t>(position(h, k)));
  }
  Probe probe;
  std::bitset<kPositions> seen;
  for (const Probe* part : {&rare, &common})
    for (uint16_t p : *part)
      if (!seen.test(p)) {
        seen.set(p);
        probe.push_back(p);
      }
  return probe;
}

// The bits go together with the old choice of common triples, because a probe made with another
// choice could test positions those bits never had set.
void NameFilter::clear(CommonTriples common) {
  starts_.clear();
  firstEntries_.clear();
  bits_.clear();
  coveredEnd_ = 0;
  common_ = std::move(common);
}

void NameFilter::reserve(size_t nameBytes) {
  size_t blocks = nameBytes / kBlockBytes + 1;
  starts_.reserve(blocks);
  firstEntries_.reserve(blocks);
  bits_.reserve((blocks + kChunkBlocks - 1) / kChunkBlocks * kChunkWords);
}

void NameFilter::add(uint32_t id, uint32_t nameOffset, std::string_view name) {
  // Blocks are cut only where a name starts, so no name spans two: with names at 0, 100 and 130,
  // the third opens a new block since 130 - 0 >= 128. A long name simply makes its block longer.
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
  // Block 4200 lies in chunk 1 at place 104, so it uses word 1 of each run and bit 40 of that
  // word.
  uint64_t* words = &bits_[block / kChunkBlocks * kChunkWords] + (block % kChunkBlocks) / 64;
  uint64_t bit = uint64_t{1} << (block % 64);
  for (size_t i = 0; i + 3 <= name.size(); ++i) {
    uint32_t t = tripleAt(name.data() + i);
    uint64_t h = tripleHash(t);
    words[position(h, 0) * kWordsPerPosition] |= bit;
    words[position(h, 1) * kWordsPerPosition] |= bit;
    if (!isCommon(t)) words[position(h, 2) * kWordsPerPosition] |= bit;
  }
  coveredEnd_ = nameOffset + name.size() + 1;
}

size_t NameFilter::blockAt(size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(offset));
  return static_cast<size_t>(it - starts_.begin()) - 1;
}

size_t NameFilter::firstBlockFrom(size_t offset) const {
  // Clamped first, since an offset past 32 bits would wrap round to a small one and find too early
  // a block.
  auto it = std::lower_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(std::min<size_t>(offset, UINT32_MAX)));
  return static_cast<size_t>(it - starts_.begin());
}

size_t NameFilter::nextMayHold(size_t block, const Probe& probe) const {
  size_t n = starts_.size();
  while (block < n) {
    // 64 blocks at a time: the and of the needle's runs.
    const uint64_t* words = chunkWords(block) + (block % kChunkBlocks) / 64;
    // Masks off the blocks before the starting one in its group of 64. An empty probe clears
    // nothing more, so the min with n below is what stops it from returning a block past the end.
    uint64_t m = ~uint64_t{0} << (block % 64);
    for (auto p = probe.begin(); m != 0 && p != probe.end(); ++p) m &= words[*p * kWordsPerPosition];
    if (m != 0) return std::min(n, block - block % 64 + static_cast<size_t>(__builtin_ctzll(m)));
    block = block - block % 64 + 64;
  }
  return n;
}

size_t NameFilter::countMayHold(const Probe& probe, size_t sampleEvery) const {
  size_t n = starts_.size(), count = 0;
  for (size_t block = 0; block < n; block += 64 * sampleEvery) {
    const uint64_t* words = chunkWords(block) + (block % kChunkBlocks) / 64;
    // The last run may be partial, so only bits of existing blocks are counted. A full run is
    // handled apart because shifting by 64 is undefined.
    uint64_t m = n - block >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - block)) - 1;
    for (auto p = probe.begin(); m != 0 && p != probe.end(); ++p) m &= words[*p * kWordsPerPosition];
    count += static_cast<size_t>(__builtin_popcountll(m));
  }
  return count * sampleEvery;
}

}  // namespace trovex
