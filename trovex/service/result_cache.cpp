#include "trovex/service/result_cache.h"

#include <functional>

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
  it->second->used = now;
  return it->second->list;
}

void ResultCache::expire(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().used > limits_.maxIdle) eraseSlot(std::prev(lru_.end()));
}

void ResultCache::eraseSlot(Lru::iterator it) {
  bytes_ -= it->bytes;
  auto session = perSession_.find(it->key.sessionId);
  if (session != perSession_.end() && --session->second == 0) perSession_.erase(session);
  byKey_.erase(it->key);
  lru_.erase(it);
}

void ResultCache::insert(const QueryKey& key, std::shared_ptr<const ResultList> list) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire(now);
  if (auto it = byKey_.find(key); it != byKey_.end()) eraseSlot(it->second);
  size_t bytes = list->bytes() + key.text.size() + key.includeDir.size() + key.excludeDir.size() + sizeof(Slot);
  lru_.push_front(Slot{key, std::move(list), bytes, now});
  byKey_.emplace(key, lru_.begin());
  bytes_ += bytes;
  size_t& sessionLists = ++perSession_[key.sessionId];

  // The session's own oldest lists go first when it holds too many.
  for (auto it = std::prev(lru_.end()); sessionLists > limits_.maxListsPerSession && it != lru_.begin();) {
    auto victim = it--;
    if (victim->key.sessionId == key.sessionId) eraseSlot(victim);
  }
  while (bytes_ > limits_.maxBytes && lru_.size() > 1) eraseSlot(std::prev(lru_.end()));
}

size_t ResultCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

}  // namespace trovex
