#include "trovex/service/search_responder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "protocol/codec.h"
#include "trovex/index/parallel_parts.h"

namespace trovex {

namespace {

// Paths or path lengths of hits visited in tree order, each built from the
// previous one's: the ancestors they share are kept on a stack with the
// lengths of their paths, and only the levels below the deepest shared one
// are read. The hits of a short word are scattered, but next to each other
// in tree order they still share all but their last level or two. All the
// stack relies on is that a parent's id is smaller than its children's.
class HitPaths {
 public:
  // withPaths: the paths themselves are wanted, not only their lengths.
  HitPaths(const Index& index, bool withPaths) : index_(index), withPaths_(withPaths) {}

  // The path of id, good until the next call (withPaths only).
  std::string_view path(EntryId id) {
    moveTo(id);
    return path_;
  }
  void append(EntryId id, std::string& out) { out.append(path(id)); }
  size_t length(EntryId id) {
    moveTo(id);
    return levels_.back().length;
  }

 private:
  struct Level {
    EntryId id;
    size_t length;  // of its path
  };

  void moveTo(EntryId id) {
    // Up from id to the deepest level on the stack that is one of its
    // ancestors (or itself); a level of a larger id than the one reached
    // cannot be one of them.
    chain_.clear();
    for (EntryId e = id;;) {
      while (!levels_.empty() && levels_.back().id > e) levels_.pop_back();
      if (!levels_.empty() && levels_.back().id == e) break;
      chain_.push_back(e);
      e = index_.parentOf(e);
      if (e == kNoEntry) {  // a root of its own: nothing is shared
        levels_.clear();
        break;
      }
    }
    if (withPaths_) path_.resize(levels_.empty() ? 0 : levels_.back().length);
    for (size_t i = chain_.size(); i-- > 0;) {
      const EntryId e = chain_[i];
      if (levels_.empty()) {
        std::string_view root = index_.rootPath(e);
        if (withPaths_) path_.assign(root);
        levels_.push_back({e, root.size()});
        continue;
      }
      const size_t parentLength = levels_.back().length;
      const std::string_view name = index_.nameOf(e);
      // Only "/" is one byte long, and below it a name needs no slash of its own.
      const bool slash = parentLength != 1;
      if (withPaths_) {
        if (slash) path_.push_back('/');
        path_.append(name);
      }
      levels_.push_back({e, parentLength + slash + name.size()});
    }
  }

  const Index& index_;
  const bool withPaths_;
  std::vector<Level> levels_;  // root first, ids growing
  std::vector<EntryId> chain_;
  std::string path_;           // of levels_.back(), withPaths only
};

// The frames a page goes out in: a client may ask for every path in one
// page, and each connection would otherwise build up to the protocol's
// largest frame, and a copy of it, before its first byte is sent. A frame
// and the one waiting to be written stay below the size of block the
// allocator maps on its own, and together below what it trims off a heap:
// a long list's pages then reuse the same memory instead of faulting in
// fresh pages each time (a broad word's 68 pages took 3.5 times as long).
constexpr uint32_t kSentFrameBytes = 96u << 10;
constexpr size_t kTypicalPathBytes = 128;
// How far ahead of a walk over many hits their records, then their names and
// parents, start loading: the ancestors further up are shared and cached,
// the hits themselves are not.
constexpr size_t kRecordsAhead = 16;
constexpr size_t kNamesAhead = 8;

// Loads what a walk over many hits reads, ahead of it. Scattered hits (a
// short word's) each bring a chain of cold ancestors: while most hits of the
// last batch had a parent of their own, the whole paths of the next batch
// load at once, so that their misses overlap instead of coming one after
// another. Hits that share their parents (a broad word's) find them cached
// and skip that walk.
class HitPrefetcher {
 public:
  // Visits ids[begin, end), reading nothing of ids outside it.
  HitPrefetcher(const Index& index, const std::vector<EntryId>& ids, size_t begin, size_t end)
      : index_(index), ids_(ids), begin_(begin), end_(end) {}

  void ahead(size_t at) {
    if (untilBatch_ == 0) {
      bool first = newParents_ == kFirstCall;
      if (first) loadPaths(at);
      if (first || newParents_ * 2 >= kPathBatch) loadPaths(at + kPathBatch);
      newParents_ = 0;
      untilBatch_ = kPathBatch;
    }
    --untilBatch_;
    if (at > begin_ && index_.parentOf(ids_[at]) != index_.parentOf(ids_[at - 1])) ++newParents_;
    if (at + kRecordsAhead < end_) index_.prefetchEntry(ids_[at + kRecordsAhead]);
    if (at + kNamesAhead < end_) index_.prefetchNameAndParent(ids_[at + kNamesAhead]);
  }

 private:
  void loadPaths(size_t from) const {
    if (from < end_) index_.prefetchPaths(ids_.data() + from, std::min(kPathBatch, end_ - from));
  }

  static constexpr size_t kPathBatch = 64;
  static constexpr size_t kFirstCall = SIZE_MAX;
  const Index& index_;
  const std::vector<EntryId>& ids_;
  size_t begin_, end_;
  size_t untilBatch_ = 0;
  size_t newParents_ = kFirstCall;  // in the batch so far: hits whose parent is not the previous hit's
};

// The hits of a selective search are scattered, and walking their paths
// one by one would wait on memory at every level; those of a broad one
// share most of their ancestors, which stay cached. Up to this many hits
// the paths are rendered with the search, once: the walk that checks the
// lengths already has every name at hand.
constexpr size_t kRenderedHits = 4096;
// Beyond that, the lengths are checked in parts on several threads, and
// paths of up to this many bytes in all are rendered in parts after them:
// a short word's tens of thousands of scattered hits, which one thread
// walking them page by page kept the tool waiting for. Longer lists render
// page by page: a broad word's hits share their parents, and a list
// rendered whole would hold several times the memory of its ids.
constexpr size_t kRenderedInPartsBytes = size_t{8} << 20;
// A part of a walk over hits on a thread of its own has at least this many:
// fewer cost more to hand over than they save. Scattered hits each bring a
// chain of cold ancestors, and several threads wait for them at once.
constexpr size_t kHitsPerPart = 512;

// Cuts [begin, end) into parts of about equal size, at least kHitsPerPart
// each, no more than run at once.
size_t partsFor(size_t hits) { return std::clamp<size_t>(hits / kHitsPerPart, 1, parallelPartsLimit()); }
size_t partBegin(size_t begin, size_t end, size_t parts, size_t p) { return begin + (end - begin) * p / parts; }

// One part of the walk that checks the lengths: ids[begin, end) on entry,
// the kept ones moved to the front of that range.
struct CheckedPart {
  size_t begin = 0, end = 0, kept = 0;
  size_t pathBytes = 0;  // of the kept paths
};

void keepShortPaths(const Index& index, std::vector<EntryId>& ids, CheckedPart& part) {
  HitPaths paths(index, false);
  HitPrefetcher prefetch(index, ids, part.begin, part.end);
  // Counted here and stored once: the parts share cache lines.
  size_t kept = part.begin, pathBytes = 0;
  for (size_t i = part.begin; i < part.end; ++i) {
    prefetch.ahead(i);
    const size_t length = paths.length(ids[i]);
    if (length > protocol::kMaxResultPathBytes) continue;
    ids[kept++] = ids[i];
    pathBytes += length;
  }
  part.kept = kept - part.begin;
  part.pathBytes = pathBytes;
}

// Renders the paths of the kept ids of part, the first at paths + at, and
// where each ends (from paths on) to ends.
void renderPart(const Index& index, const std::vector<EntryId>& ids, const CheckedPart& part, char* paths,
                uint32_t at, uint32_t* ends) {
  HitPaths hitPaths(index, true);
  HitPrefetcher prefetch(index, ids, part.begin, part.begin + part.kept);
  for (size_t i = part.begin; i < part.begin + part.kept; ++i) {
    prefetch.ahead(i);
    std::string_view path = hitPaths.path(ids[i]);
    std::memcpy(paths + at, path.data(), path.size());
    at += static_cast<uint32_t>(path.size());
    *ends++ = at;
  }
}

// Leaves out of the list the paths longer than the protocol carries, which
// cannot be sent: the total and every slice then agree. Renders the paths
// of a list that is short, or whose paths are.
void keepSendablePaths(const Index& index, ResultList& list) {
  std::vector<EntryId>& ids = list.ids;
  size_t kept = 0;
  if (ids.size() <= kRenderedHits) {
    index.prefetchPaths(ids.data(), ids.size());
    list.paths.reserve(ids.size() * kTypicalPathBytes);
    list.pathEnds.reserve(ids.size());
    HitPaths paths(index, true);
    HitPrefetcher prefetch(index, ids, 0, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      prefetch.ahead(i);
      size_t begin = list.paths.size();
      paths.append(ids[i], list.paths);
      if (list.paths.size() - begin > protocol::kMaxResultPathBytes) {
        list.paths.resize(begin);
        continue;
      }
      list.pathEnds.push_back(static_cast<uint32_t>(list.paths.size()));
      ids[kept++] = ids[i];
    }
    ids.resize(kept);
    return;
  }
  const size_t parts = partsFor(ids.size());
  std::vector<CheckedPart> checked(parts);
  for (size_t p = 0; p < parts; ++p) {
    checked[p].begin = partBegin(0, ids.size(), parts, p);
    checked[p].end = partBegin(0, ids.size(), parts, p + 1);
  }
  runParts(parts, [&](size_t p) { keepShortPaths(index, ids, checked[p]); });
  size_t pathBytes = 0, keptHits = 0;
  for (const CheckedPart& part : checked) {
    pathBytes += part.pathBytes;
    keptHits += part.kept;
  }
  if (pathBytes <= kRenderedInPartsBytes) {
    // The kept ids stay where their part put them while their paths are
    // rendered; each part's paths go where the lengths say they begin.
    list.paths.resize(pathBytes);
    list.pathEnds.resize(keptHits);
    std::vector<uint32_t> bytesBefore(parts), keptBefore(parts);
    for (size_t p = 1; p < parts; ++p) {
      bytesBefore[p] = bytesBefore[p - 1] + static_cast<uint32_t>(checked[p - 1].pathBytes);
      keptBefore[p] = keptBefore[p - 1] + static_cast<uint32_t>(checked[p - 1].kept);
    }
    runParts(parts, [&](size_t p) {
      renderPart(index, ids, checked[p], list.paths.data(), bytesBefore[p], list.pathEnds.data() + keptBefore[p]);
    });
  }
  for (const CheckedPart& part : checked) {
    if (kept != part.begin)
      std::copy(ids.begin() + static_cast<ptrdiff_t>(part.begin),
                ids.begin() + static_cast<ptrdiff_t>(part.begin + part.kept), ids.begin() + static_cast<ptrdiff_t>(kept));
    kept += part.kept;
  }
  ids.resize(kept);
}

}  // namespace

QueryOptions SearchResponder::optionsOf(const protocol::FindRequest& request) {
  QueryOptions options;
  options.text = request.searchText;
  options.setIncludeDir(request.includeDir);
  options.setExcludeDir(request.excludeDir);
  options.matchAny = (request.flags & protocol::kFindMatchAny) != 0;
  options.wholeWord = (request.flags & protocol::kFindWholeWord) != 0;
  options.caseSensitive = (request.flags & protocol::kFindCaseSensitive) != 0;
  options.returnDirs = (request.flags & protocol::kFindReturnDirs) != 0;
  options.returnFiles = (request.flags & protocol::kFindReturnFiles) != 0;
  return options;
}

QueryKey SearchResponder::keyOf(const protocol::FindRequest& request, const QueryOptions& options) {
  return QueryKey{request.sessionId, request.flags, request.searchText, options.includeDir(), options.excludeDir()};
}

// Registers a search as running while it is made; once it is made or has
// given up, wakes those waiting for it.
class SearchResponder::Leading {
 public:
  Leading(SearchResponder& responder, const QueryKey& anySession, uint64_t generation)
      : responder_(responder), key_(anySession), running_(std::make_shared<Running>()) {
    running_->generation = generation;
    responder_.running_[key_] = running_;  // under madeMutex_, held by the caller
  }
  ~Leading() {
    std::lock_guard lock(responder_.madeMutex_);
    if (auto it = responder_.running_.find(key_); it != responder_.running_.end() && it->second == running_)
      responder_.running_.erase(it);
    running_->done = true;
    running_->finished.notify_all();
  }
  Leading(const Leading&) = delete;
  Leading& operator=(const Leading&) = delete;

 private:
  SearchResponder& responder_;
  QueryKey key_;
  std::shared_ptr<Running> running_;
};

std::shared_ptr<const ResultList> SearchResponder::resultList(const protocol::FindRequest& request,
                                                              const SearchStop& stop) {
  const QueryOptions options = optionsOf(request);
  QueryKey key = keyOf(request, options);
  if (request.startIndex > 0) {
    if (auto cached = cache_.find(key)) return cached;
  }
  // Compiled only for a list not kept: a regular expression costs more to
  // compile than a later page costs to render.
  const Query query(options);

  QueryKey anySession = key;
  anySession.sessionId = 0;
  const int64_t pageEnd = int64_t{std::max<int32_t>(request.startIndex, 0)} + request.pageSize;
  std::shared_ptr<ResultList> list;
  {
    IndexOwner::ReadAccess access = owner_.read();
    const Index& index = access.index();
    std::optional<Leading> leading;
    for (;;) {
      std::unique_lock lock(madeMutex_);
      if (auto same = sameSearchOfLocked(anySession, index.generation()); same && same->index == access.shared()) {
        lock.unlock();
        if (request.pageSize <= 0 || static_cast<int64_t>(same->ids.size()) > pageEnd) cache_.insert(key, same);
        return same;
      }
      auto it = running_.find(anySession);
      if (it == running_.end() || it->second->generation != index.generation()) {
        leading.emplace(*this, anySession, index.generation());
        break;
      }
      // Its list is made from the index this request holds too, which
      // cannot change meanwhile. If that search gives up, one of those
      // waiting makes the list instead.
      std::shared_ptr<Running> running = it->second;
      while (!running->done) {
        if (stop.requested()) throw SearchAbandoned();
        running->finished.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    list = std::make_shared<ResultList>();
    list->index = access.shared();
    list->indexBytes = index.memoryUsage();
    list->indexGeneration = index.generation();
    list->ids = search(index, query, stop);
    keepSendablePaths(index, *list);
    list->ids.shrink_to_fit();
    noteMade(anySession, list);
  }
  if (searchFreed_) searchFreed_();
  // Kept for the later pages of this search; a list that this request's
  // page takes whole has none.
  if (request.pageSize <= 0 || static_cast<int64_t>(list->ids.size()) > pageEnd) cache_.insert(key, list);
  return list;
}

std::shared_ptr<const ResultList> SearchResponder::sameSearchOfLocked(const QueryKey& anySession,
                                                                      uint64_t generation) {
  auto it = made_.find(anySession);
  if (it == made_.end()) return nullptr;
  std::shared_ptr<const ResultList> list = it->second.lock();
  if (!list || list->indexGeneration != generation) return nullptr;
  return list;
}

void SearchResponder::noteMade(const QueryKey& anySession, const std::shared_ptr<const ResultList>& list) {
  // A handful of searches at once is what sharing is for; the table never
  // holds more than that many keys.
  constexpr size_t kMaxSearches = 64;
  std::lock_guard lock(madeMutex_);
  if (made_.size() >= kMaxSearches) {
    std::erase_if(made_, [](const auto& entry) { return entry.second.expired(); });
    if (made_.size() >= kMaxSearches) made_.clear();
  }
  made_[anySession] = list;
}

void SearchResponder::sendPage(const ResultList& list, int32_t start, int32_t pageSize, const FrameWriter& write) {
  const size_t total = list.ids.size();
  const size_t first = std::min(static_cast<size_t>(std::max<int32_t>(start, 0)), total);
  const size_t last = pageSize <= 0 ? first : std::min(total, first + static_cast<size_t>(pageSize));

  if (list.rendered()) {
    // No lock to hold: each frame goes out as it is closed.
    protocol::ResultEncoder encoder(static_cast<int64_t>(total), write, kSentFrameBytes);
    if (first < last)
      encoder.reserve(last - first, list.pathEnds[last - 1] - (first == 0 ? 0 : list.pathEnds[first - 1]));
    for (size_t at = first; at < last; ++at) encoder.addPath(list.path(at));
    encoder.finish(protocol::Status::Ok);
    return;
  }
  std::string pending;
  pending.reserve(kSentFrameBytes + 64);
  protocol::ResultEncoder encoder(
      static_cast<int64_t>(total), [&pending](std::string_view frame) { pending.append(frame); }, kSentFrameBytes);
  encoder.reserve(last - first, (last - first) * kTypicalPathBytes);
  for (size_t at = first; at < last;) {
    {
      IndexOwner::ReadAccess access = owner_.read();  // guards list.index if it is the current one
      // Kept paths are only good while the lock is held: the index may change between frames.
      HitPaths paths(*list.index, true);
      HitPrefetcher prefetch(*list.index, list.ids, at, last);
      for (; at < last && pending.empty(); ++at) {
        prefetch.ahead(at);
        encoder.addPath(paths.path(list.ids[at]));
      }
    }
    if (!pending.empty()) {
      write(pending);
      pending.clear();
    }
  }
  encoder.finish(protocol::Status::Ok);
  write(pending);
}

}  // namespace trovex
