#include "trovex/service/search_responder.h"

#include <algorithm>

#include "protocol/codec.h"

namespace trovex {

namespace {

// Length of the entry's path, stopping early past `limit`.
size_t pathLength(const Index& index, EntryId id, size_t limit) {
  size_t length = 0;
  EntryId e = id;
  for (; index.parentOf(e) != kNoEntry && length <= limit; e = index.parentOf(e)) length += 1 + index.nameOf(e).size();
  if (length > limit) return length;
  std::string_view root = index.rootPath(e);
  // Below the root "/" the root adds no byte of its own: "/name".
  return length + (e != id && root == "/" ? 0 : root.size());
}

// Paths and path lengths of hits in tree order. Consecutive hits share their
// parent more often than not, so the parent's path is kept instead of being
// walked again from the root.
class HitPaths {
 public:
  explicit HitPaths(const Index& index) : index_(index) {}

  void append(EntryId id, std::string& out) {
    EntryId parent = index_.parentOf(id);
    if (parent == kNoEntry) {
      index_.appendPath(id, out);
      return;
    }
    if (parent != pathParent_) {
      parentPath_.clear();
      index_.appendPath(parent, parentPath_);
      pathParent_ = parent;
    }
    out.append(parentPath_);
    if (parentPath_.size() != 1) out.push_back('/');  // only "/" is one byte long
    out.append(index_.nameOf(id));
  }

  // As pathLength, with the parent's length kept.
  size_t length(EntryId id, size_t limit) {
    EntryId parent = index_.parentOf(id);
    if (parent == kNoEntry) return pathLength(index_, id, limit);
    if (parent != lengthParent_) {
      parentLength_ = pathLength(index_, parent, limit);
      lengthParent_ = parent;
    }
    if (parentLength_ > limit) return parentLength_;
    return parentLength_ + (parentLength_ == 1 ? 0 : 1) + index_.nameOf(id).size();
  }

 private:
  const Index& index_;
  EntryId pathParent_ = kNoEntry;
  std::string parentPath_;
  EntryId lengthParent_ = kNoEntry;
  size_t parentLength_ = 0;
};

constexpr size_t kPathsPerChunk = 4096;
// The frames a page goes out in: a client may ask for every path in one
// page, and each connection would otherwise build up to the protocol's
// largest frame, and a copy of it, before its first byte is sent. A client
// that reads nothing then holds about a megabyte of them, however long its page.
constexpr uint32_t kSentFrameBytes = 256u << 10;
constexpr size_t kTypicalPathBytes = 128;
constexpr size_t kScatteredHits = 4096;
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
  HitPrefetcher(const Index& index, const std::vector<EntryId>& ids, size_t end) : index_(index), ids_(ids), end_(end) {}

  void ahead(size_t at) {
    if (untilBatch_ == 0) {
      bool first = newParents_ == kFirstCall;
      if (first) loadPaths(at);
      if (first || newParents_ * 2 >= kPathBatch) loadPaths(at + kPathBatch);
      newParents_ = 0;
      untilBatch_ = kPathBatch;
    }
    --untilBatch_;
    if (at > 0 && index_.parentOf(ids_[at]) != index_.parentOf(ids_[at - 1])) ++newParents_;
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
  size_t end_;
  size_t untilBatch_ = 0;
  size_t newParents_ = kFirstCall;  // in the batch so far: hits whose parent is not the previous hit's
};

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
  std::shared_ptr<ResultList> list;
  {
    IndexOwner::ReadAccess access = owner_.read();
    const Index& index = access.index();
    if (auto same = sameSearchOf(anySession, index.generation()); same && same->index == access.shared()) {
      const int64_t end = int64_t{std::max<int32_t>(request.startIndex, 0)} + request.pageSize;
      if (request.pageSize <= 0 || static_cast<int64_t>(same->ids.size()) > end) cache_.insert(key, same);
      return same;
    }
    list = std::make_shared<ResultList>();
    list->index = access.shared();
    list->indexBytes = index.memoryUsage();
    list->indexGeneration = index.generation();
    list->ids = search(index, query, stop);
    // A path longer than the protocol carries cannot be sent; leaving it out
    // here keeps the total and every slice consistent.
    std::vector<EntryId>& ids = list->ids;
    HitPaths paths(index);
    size_t kept = 0;
    if (ids.size() <= kScatteredHits) {
      // The hits of a selective search are scattered, and walking their
      // paths one by one would wait on memory at every level; those of a
      // broad one share most of their ancestors, which stay cached. Their
      // paths are rendered here, once: the walk that checks the lengths
      // already has every name at hand.
      index.prefetchPaths(ids.data(), ids.size());
      list->paths.reserve(ids.size() * kTypicalPathBytes);
      list->pathEnds.reserve(ids.size());
      HitPrefetcher prefetch(index, ids, ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        prefetch.ahead(i);
        size_t begin = list->paths.size();
        paths.append(ids[i], list->paths);
        if (list->paths.size() - begin > protocol::kMaxResultPathBytes) {
          list->paths.resize(begin);
          continue;
        }
        list->pathEnds.push_back(static_cast<uint32_t>(list->paths.size()));
        ids[kept++] = ids[i];
      }
    } else {
      HitPrefetcher prefetch(index, ids, ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        prefetch.ahead(i);
        if (paths.length(ids[i], protocol::kMaxResultPathBytes) <= protocol::kMaxResultPathBytes) ids[kept++] = ids[i];
      }
    }
    ids.resize(kept);
  }
  list->ids.shrink_to_fit();
  noteMade(anySession, list);
  // Kept for the later pages of this search; a list that this request's
  // page takes whole has none.
  const int64_t pageEnd = int64_t{std::max<int32_t>(request.startIndex, 0)} + request.pageSize;
  if (request.pageSize <= 0 || static_cast<int64_t>(list->ids.size()) > pageEnd) cache_.insert(key, list);
  return list;
}

std::shared_ptr<const ResultList> SearchResponder::sameSearchOf(const QueryKey& anySession, uint64_t generation) {
  std::lock_guard lock(madeMutex_);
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
  protocol::ResultEncoder encoder(
      static_cast<int64_t>(total), [&pending](std::string_view frame) { pending.append(frame); }, kSentFrameBytes);
  std::string path;
  for (size_t at = first; at < last;) {
    size_t chunkEnd = std::min(last, at + kPathsPerChunk);
    {
      IndexOwner::ReadAccess access = owner_.read();  // guards list.index if it is the current one
      // Kept paths are only good while the lock is held: the index may change between chunks.
      HitPaths paths(*list.index);
      HitPrefetcher prefetch(*list.index, list.ids, last);
      for (; at < chunkEnd; ++at) {
        prefetch.ahead(at);
        path.clear();
        paths.append(list.ids[at], path);
        encoder.addPath(path);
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
