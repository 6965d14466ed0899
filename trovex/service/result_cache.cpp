/*
 * Keeps result lists findable by key and charges them, with the older indexes they hold alive, to
 * one byte budget. The public calls take mutex_, and the private methods rely on it being held.
 * lru_ owns the slots and byKey_ points into it, so both change together: insert adds to them, and
 * eraseSlot is the single way out, which keeps the byte, session and index counts in step.
 */
#include "trovex/service/result_cache.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace trovex {

size_t QueryKeyHash::operator()(const QueryKey& key) const {
  std::hash<std::string> h;
  size_t v = std::hash<uint64_t>()(key.sessionId);
  auto mix = [&v](size_t x) { v ^= x + 0x9e3779b97f4a7c15ull + (v << 6) + (v >> 2); };
  mix(key.flags);
  mix(h(key.text));
  mix(h(key.includeDir));
  mix(h(key.excludeDir));
  return v;
}

std::shared_ptr<const ResultList> ResultCache::find(const QueryKey& key) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  // The stamp goes with the move to the front: expire looks only at the back and stops at the
  // first slot still fresh.
  it->second->used = now;
  return it->second->list;
}

void ResultCache::expire(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().used > limits_.maxIdle) eraseSlot(std::prev(lru_.end()));
}

void ResultCache::pin(const ResultList& list) {
  const Index* index = list.index.get();
  if (index == nullptr) return;
  Pin& p = pins_[index];
  ++p.lists;
  // A counted entry keeps its size: olderIndexBytes_ already holds that number, and the same one
  // must come off later.
  if (!p.counted) p.bytes = std::max(p.bytes, list.indexBytes);  // the one in use may grow
  auto count = [this](Pin& q) {
    if (q.counted) return;
    q.counted = true;
    olderIndexBytes_ += q.bytes;
  };
  if (std::shared_ptr<const Index> current = newest_.lock(); current.get() == index) {
    newestGeneration_ = std::max(newestGeneration_, list.indexGeneration);
  } else if (list.indexGeneration >= newestGeneration_) {
    // A newer index is in use: the one before is kept by its lists alone.
    if (current)
      if (auto previous = pins_.find(current.get()); previous != pins_.end()) count(previous->second);
    // Say index A of 100 bytes has lists and the first list of a newer B arrives: A's 100 bytes
    // are now in olderIndexBytes_, B's are not.
    newest_ = list.index;
    newestGeneration_ = list.indexGeneration;
    if (p.counted) {
      p.counted = false;
      olderIndexBytes_ -= p.bytes;
    }
  } else {
    count(p);  // a search that began before the index was replaced
  }
}

void ResultCache::unpin(const ResultList& list) {
  auto it = pins_.find(list.index.get());
  if (it == pins_.end() || --it->second.lists > 0) return;
  // The index in use was not charged to its lists, so dropping its last list adds nothing here.
  if (it->second.counted) {
    olderIndexBytes_ -= it->second.bytes;
    released_ += it->second.bytes;
  }
  pins_.erase(it);
}

void ResultCache::eraseSlot(Lru::iterator it) {
  unpin(*it->list);
  bytes_ -= it->bytes;
  released_ += it->bytes;
  auto session = perSession_.find(it->key.sessionId);
  if (session != perSession_.end() && --session->second == 0) perSession_.erase(session);
  byKey_.erase(it->key);
  // Last, because the key read above lives in the slot.
  lru_.erase(it);
}

void ResultCache::insert(const QueryKey& key, std::shared_ptr<const ResultList> list) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire(now);
  if (auto it = byKey_.find(key); it != byKey_.end()) eraseSlot(it->second);
  size_t bytes = list->bytes() + key.text.size() + key.includeDir.size() + key.excludeDir.size() + sizeof(Slot);
  pin(*list);
  lru_.push_front(Slot{key, std::move(list), bytes, now});
  byKey_.emplace(key, lru_.begin());
  bytes_ += bytes;
  // This reference outlives the evictions below: the new slot is counted and stays, so the session
  // cannot reach zero and lose its entry.
  size_t& sessionLists = ++perSession_[key.sessionId];

  // The session's own oldest lists go first when it holds too many.
  for (auto it = std::prev(lru_.end()); sessionLists > limits_.maxListsPerSession && it != lru_.begin();) {
    auto victim = it--;
    if (victim->key.sessionId == key.sessionId) eraseSlot(victim);
  }
  while (bytes_ + olderIndexBytes_ > limits_.maxBytes && lru_.size() > 1) eraseSlot(std::prev(lru_.end()));
}

void ResultCache::endSession(uint64_t sessionId) {
  std::lock_guard lock(mutex_);
  if (perSession_.count(sessionId) == 0) return;
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->key.sessionId == sessionId) eraseSlot(it);
    it = next;
  }
}

size_t ResultCache::releaseIdle() {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire(now);
  // Taken after expire, so the lists just dropped are in the sum.
  return std::exchange(released_, 0);
}

size_t ResultCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_ + olderIndexBytes_;
}

size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

}  // namespace trovex
