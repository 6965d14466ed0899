// Recent result lists, so that the pages of one search are slices of one
// ordered list: a search over a million matches runs once, and each further
// page costs only the rendering of its paths.
//
// Bounded by the bytes of ids held (least recently used lists go first), by
// a few lists per session, so one busy client cannot push out the rest, and
// in time: a list nobody asked for in maxIdle goes at the next find, insert
// or releaseIdle.
// Every client process has a session of its own, so most lists are never
// asked for again: a session whose client has hung up loses its lists at
// once, and the time bound catches those whose end nobody saw; else they
// would hold memory (and the index they were taken from) until the byte
// budget pushed them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "trovex/index/index.h"

namespace trovex {

// What makes two requests the same search.
struct QueryKey {
  uint64_t sessionId = 0;
  uint32_t flags = 0;
  std::string text;
  std::string includeDir;  // normalised
  std::string excludeDir;  // normalised
  bool operator==(const QueryKey&) const = default;
};

struct QueryKeyHash {
  size_t operator()(const QueryKey& key) const;
};

// One ordered list of matches. `index` is the index the ids belong to: it is
// kept alive by the list, and while it is the current index it must only be
// read under the IndexOwner's shared lock.
struct ResultList {
  std::shared_ptr<const Index> index;
  // The index's size and generation when the list was taken: once a newer
  // index is in use, the lists alone keep this one, and it counts as theirs.
  size_t indexBytes = 0;
  uint64_t indexGeneration = 0;
  std::vector<EntryId> ids;
  // For a short list, every path as it was when the list was made, one after
  // the other: path i ends at pathEnds[i]. Empty when the paths are rendered
  // from the index page by page.
  std::string paths;
  std::vector<uint32_t> pathEnds;
  bool rendered() const { return !ids.empty() && pathEnds.size() == ids.size(); }
  std::string_view path(size_t i) const {
    size_t begin = i == 0 ? 0 : pathEnds[i - 1];
    return std::string_view(paths).substr(begin, pathEnds[i] - begin);
  }
  size_t bytes() const {
    return ids.capacity() * sizeof(EntryId) + paths.capacity() + pathEnds.capacity() * sizeof(uint32_t) +
           sizeof(ResultList);
  }
};

class ResultCache {
 public:
  struct Limits {
    size_t maxBytes = 64u << 20;
    size_t maxListsPerSession = 4;
    std::chrono::steady_clock::duration maxIdle = std::chrono::minutes(10);
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ResultCache() : ResultCache(Limits{}) {}
  explicit ResultCache(Limits limits, Clock clock = std::chrono::steady_clock::now)
      : limits_(limits), clock_(std::move(clock)) {}

  // The cached list, marked as most recently used; null when absent.
  std::shared_ptr<const ResultList> find(const QueryKey& key);
  // Adds or replaces the list of `key`, then evicts to the limits. The newest
  // list stays even when it alone exceeds maxBytes.
  void insert(const QueryKey& key, std::shared_ptr<const ResultList> list);

  // Drops every list of the session: its client has gone and nobody else
  // asks for them.
  void endSession(uint64_t sessionId);

  // For a timer: drops the idle lists, and returns the bytes of lists and
  // older indexes let go since the last call, by any means. The memory is
  // back with the allocator once no reply still holds the lists.
  size_t releaseIdle();

  // The lists' bytes, and those of the older indexes that only they keep.
  size_t bytes() const;
  size_t size() const;

 private:
  struct Slot {
    QueryKey key;
    std::shared_ptr<const ResultList> list;
    size_t bytes;
    std::chrono::steady_clock::time_point used;
  };
  using Lru = std::list<Slot>;  // front: most recently used

  void eraseSlot(Lru::iterator it);
  // Counts the list's index for as long as lists hold it; an index older
  // than the newest list's is counted in full.
  void pin(const ResultList& list);
  void unpin(const ResultList& list);
  // Drops the lists unused since before now - maxIdle: the back of the LRU order.
  void expire(std::chrono::steady_clock::time_point now);

  Limits limits_;
  Clock clock_;
  mutable std::mutex mutex_;
  Lru lru_;
  std::unordered_map<QueryKey, Lru::iterator, QueryKeyHash> byKey_;
  std::unordered_map<uint64_t, size_t> perSession_;
  size_t bytes_ = 0;
  struct Pin {
    size_t lists = 0;
    size_t bytes = 0;
    bool counted = false;  // in olderIndexBytes_
  };
  std::unordered_map<const Index*, Pin> pins_;
  std::weak_ptr<const Index> newest_;  // the index of the newest list: the one in use
  uint64_t newestGeneration_ = 0;
  size_t olderIndexBytes_ = 0;
  size_t released_ = 0;  // since the last releaseIdle
};

}  // namespace trovex
