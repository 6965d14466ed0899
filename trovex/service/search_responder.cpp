#include "trovex/service/search_responder.h"

#include <algorithm>

#include "protocol/codec.h"
#include "trovex/index/query.h"

namespace trovex {

namespace {

// Paths in the key as the query will see them: no repeated or trailing slashes.
std::string normalizedDir(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Length of the entry's path, stopping early past `limit`.
size_t pathLength(const Index& index, EntryId id, size_t limit) {
  size_t length = 0;
  for (EntryId e = id; e != kNoEntry && length <= limit; e = index.parentOf(e)) {
    if (index.parentOf(e) == kNoEntry) return length + index.rootPath(e).size();
    length += 1 + index.nameOf(e).size();
  }
  return length;
}

constexpr size_t kPathsPerChunk = 4096;
constexpr size_t kScatteredHits = 4096;

}  // namespace

QueryKey SearchResponder::keyOf(const protocol::FindRequest& request) {
  return QueryKey{request.sessionId, request.flags, request.searchText, normalizedDir(request.includeDir),
                  normalizedDir(request.excludeDir)};
}

std::shared_ptr<const ResultList> SearchResponder::resultList(const protocol::FindRequest& request) {
  QueryKey key = keyOf(request);
  if (request.startIndex > 0) {
    if (auto cached = cache_.find(key)) return cached;
  }

  QueryOptions options;
  options.text = key.text;
  options.includeDir = key.includeDir;
  options.excludeDir = key.excludeDir;
  options.matchAny = (request.flags & protocol::kFindMatchAny) != 0;
  options.wholeWord = (request.flags & protocol::kFindWholeWord) != 0;
  options.caseSensitive = (request.flags & protocol::kFindCaseSensitive) != 0;
  options.returnDirs = (request.flags & protocol::kFindReturnDirs) != 0;
  options.returnFiles = (request.flags & protocol::kFindReturnFiles) != 0;
  Query query(options);

  auto list = std::make_shared<ResultList>();
  {
    IndexOwner::ReadAccess access = owner_.read();
    const Index& index = access.index();
    list->index = access.shared();
    list->ids = search(index, query);
    // The hits of a selective search are scattered, and walking their paths
    // one by one would wait on memory at every level; those of a broad one
    // share most of their ancestors, which stay cached.
    if (list->ids.size() <= kScatteredHits) index.prefetchPaths(list->ids.data(), list->ids.size());
    // A path longer than the protocol carries cannot be sent; leaving it out
    // here keeps the total and every slice consistent.
    std::erase_if(list->ids, [&](EntryId id) {
      return pathLength(index, id, protocol::kMaxResultPathBytes) > protocol::kMaxResultPathBytes;
    });
  }
  list->ids.shrink_to_fit();
  cache_.insert(key, list);
  return list;
}

void SearchResponder::sendPage(const ResultList& list, int32_t start, int32_t pageSize, const FrameWriter& write) {
  const size_t total = list.ids.size();
  const size_t first = std::min(static_cast<size_t>(std::max<int32_t>(start, 0)), total);
  const size_t last = pageSize <= 0 ? first : std::min(total, first + static_cast<size_t>(pageSize));

  std::string pending;
  protocol::ResultEncoder encoder(static_cast<int64_t>(total),
                                  [&pending](std::string_view frame) { pending.append(frame); });
  std::string path;
  for (size_t at = first; at < last;) {
    size_t chunkEnd = std::min(last, at + kPathsPerChunk);
    {
      IndexOwner::ReadAccess access = owner_.read();  // guards list.index if it is the current one
      for (; at < chunkEnd; ++at) {
        path.clear();
        list.index->appendPath(list.ids[at], path);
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
