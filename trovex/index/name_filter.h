// A coarse summary of the name arena that lets a substring scan skip most of
// it: the arena is cut at name starts into blocks of about kBlockBytes, and
// each block keeps a bitmap of the (ASCII case-folded) byte triples its names
// contain. A needle can only occur in a block whose bitmap holds every triple
// of the needle, so the scan reads only those blocks.
//
// A triple that many blocks hold sets two positions, any other three: the
// rare triples of a needle are what rules blocks out, and the extra position
// makes one of them pass a block it is absent from about half as often,
// while the common ones, which set most of the bits, keep the bitmaps no
// fuller than two positions each would. Which triples are common is counted
// over a whole arena (TripleCensus) and kept until the next count: names
// added later are summarised with the same choice.
//
// The bitmaps are stored sliced: per chunk of kChunkBlocks blocks, one run of
// bits per triple position, so testing a needle reads a few short runs
// instead of every block's bitmap.
//
// The filter only ever over-approximates: names are added, never taken out
// (removed entries keep their names in the arena too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace trovex {

class NameFilter {
 public:
  // About 7 names of the usual length per block, ~100 distinct triples: with
  // 512 positions a little over a third of the bits are set, and a
  // five-letter word rules out ~99.4% of blocks on a real tree, for ~9 bytes
  // per entry.
  static constexpr size_t kBlockBytes = 128;
  static constexpr unsigned kPositions = 512;
  static constexpr size_t kChunkBlocks = 4096;

  // Triples held by more than one block in kCommonShare are common, counted
  // in one block of every kCensusEvery.
  static constexpr size_t kCommonShare = 50;
  static constexpr uint32_t kCensusEvery = 8;
  static constexpr unsigned kCensusBuckets = 1u << 16;

  // Which triples are common, by bucket: a rare triple sharing a bucket with
  // a common one counts as common. Empty: none is.
  using CommonTriples = std::vector<uint64_t>;

  // Counts, for names given in arena order, how many blocks hold each triple.
  class TripleCensus {
   public:
    TripleCensus();
    void add(uint32_t nameOffset, std::string_view name);
    CommonTriples common() const;

   private:
    std::vector<uint32_t> blocks_;     // per bucket: blocks holding one of its triples
    std::vector<uint32_t> lastBlock_;  // per bucket: the last block counted, plus one
    uint32_t block_ = 0;               // blocks begun so far
    uint32_t counted_ = 0;             // blocks counted
    size_t blockStart_ = 0;
  };

  // The positions a needle's triples set; empty for needles shorter than
  // three bytes, which the filter cannot narrow.
  using Probe = std::vector<uint16_t>;
  Probe probeFor(std::string_view needle) const;

  // Empties the summary; names added from now on are summarised with common.
  void clear(CommonTriples common = {});
  const CommonTriples& commonTriples() const { return common_; }
  // The name of entry id, starting at arena offset nameOffset; names come in
  // arena (and id) order, each right after the previous one's terminating NUL.
  void add(uint32_t id, uint32_t nameOffset, std::string_view name);
  void reserve(size_t nameBytes);

  // Arena bytes [0, coveredEnd()) are summarised; bytes beyond are not.
  size_t coveredEnd() const { return coveredEnd_; }
  size_t blockCount() const { return starts_.size(); }
  // Index of the block holding arena offset (offset < coveredEnd()).
  size_t blockAt(size_t offset) const;
  size_t blockBegin(size_t block) const { return starts_[block]; }
  size_t blockEnd(size_t block) const { return block + 1 < starts_.size() ? starts_[block + 1] : coveredEnd_; }
  // The entry whose name begins the block: finding the entry of a hit then
  // takes a few steps within the block instead of a search over all entries.
  uint32_t blockFirstEntry(size_t block) const { return firstEntries_[block]; }
  // The first block beginning at or after offset, or blockCount().
  size_t firstBlockFrom(size_t offset) const;
  // Starts loading what blockBegin and blockFirstEntry read.
  void prefetchBlock(size_t block) const {
    __builtin_prefetch(&starts_[block]);
    __builtin_prefetch(&firstEntries_[block]);
  }

  // Whether the needle of probe may occur in the block.
  bool mayHold(size_t block, const Probe& probe) const {
    uint64_t bit = uint64_t{1} << (block % 64);
    const uint64_t* words = chunkWords(block) + (block % kChunkBlocks) / 64;
    for (uint16_t p : probe)
      if ((words[p * kWordsPerPosition] & bit) == 0) return false;
    return true;
  }
  // The first block from block on that may hold the needle, or blockCount().
  size_t nextMayHold(size_t block, const Probe& probe) const;
  // How many blocks may hold the needle; with sampleEvery > 1, estimated from
  // one run of 64 blocks in sampleEvery.
  size_t countMayHold(const Probe& probe, size_t sampleEvery = 1) const;

  size_t memoryUsage() const {
    return (starts_.capacity() + firstEntries_.capacity()) * sizeof(uint32_t) +
           (bits_.capacity() + common_.capacity()) * sizeof(uint64_t);
  }

 private:
  static constexpr size_t kWordsPerPosition = kChunkBlocks / 64;
  static constexpr size_t kChunkWords = kPositions * kWordsPerPosition;

  const uint64_t* chunkWords(size_t block) const { return &bits_[block / kChunkBlocks * kChunkWords]; }
  bool isCommon(uint32_t triple) const;

  std::vector<uint32_t> starts_;        // arena offset of each block's first name
  std::vector<uint32_t> firstEntries_;  // and its entry
  std::vector<uint64_t> bits_;          // per chunk: kPositions runs of kWordsPerPosition words
  CommonTriples common_;
  size_t coveredEnd_ = 0;
};

}  // namespace trovex
