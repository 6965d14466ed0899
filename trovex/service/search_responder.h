// Answers FIND requests from the index: finds or makes the ordered result
// list of the query and renders the requested slice of it as frames.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string_view>

#include "protocol/messages.h"
#include "trovex/index/query.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/result_cache.h"

namespace trovex {

class SearchResponder {
 public:
  using FrameWriter = std::function<void(std::string_view frames)>;

  SearchResponder(IndexOwner& owner, ResultCache& cache) : owner_(owner), cache_(cache) {}

  // The list for this request. A request for the first page (start <= 0)
  // searches afresh, so a new search sees the index as it is now; later pages
  // reuse the session's list of the same query while the cache holds it.
  // Only valid once the owner is ready(). Throws SearchAbandoned when stop
  // asks before the list is complete; nothing is cached then.
  std::shared_ptr<const ResultList> resultList(const protocol::FindRequest& request,
                                               const SearchStop& stop = SearchStop());

  // The session's client has hung up: its lists go.
  void endSession(uint64_t sessionId) { cache_.endSession(sessionId); }

  // Called after each list made afresh, once the search's scratch memory is
  // freed: a client that keeps its connection ends no session, and what its
  // searches freed would stay resident. Set before the first request.
  void afterSearches(std::function<void()> freed) { searchFreed_ = std::move(freed); }

  // Sends RESULT_PART* RESULT for the slice [start, start + pageSize) of the
  // list; start < 0 counts as 0, pageSize <= 0 gives no paths. The shared lock
  // is taken per frame of paths and released before each write, so a slow
  // client never holds up a writer of the index.
  void sendPage(const ResultList& list, int32_t start, int32_t pageSize, const FrameWriter& write);

  // The request's search, read once from it; the key of its list and the
  // query are made from this one value.
  static QueryOptions optionsOf(const protocol::FindRequest& request);
  static QueryKey keyOf(const protocol::FindRequest& request, const QueryOptions& options);

 private:
  // The list last made for this search (the key's session 0) from this very
  // state of the index, if some client still holds it.
  std::shared_ptr<const ResultList> sameSearchOfLocked(const QueryKey& anySession, uint64_t generation);
  void noteMade(const QueryKey& anySession, const std::shared_ptr<const ResultList>& list);

  // A search that is being made: clients that ask the same of the same
  // index meanwhile wait for its list rather than each making a copy.
  struct Running {
    uint64_t generation = 0;
    std::condition_variable finished;  // with madeMutex_
    bool done = false;                 // under madeMutex_
  };
  class Leading;

  IndexOwner& owner_;
  ResultCache& cache_;
  std::function<void()> searchFreed_;
  // The newest list of each recent search, whatever its session: clients
  // asking the same of an index that has not changed since share one list
  // instead of each holding a copy. Weak: the cache and the connections
  // decide how long a list lives.
  std::mutex madeMutex_;
  std::unordered_map<QueryKey, std::weak_ptr<const ResultList>, QueryKeyHash> made_;
  std::unordered_map<QueryKey, std::shared_ptr<Running>, QueryKeyHash> running_;  // under madeMutex_
};

}  // namespace trovex
