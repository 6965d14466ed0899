#include "trovex/service/index_owner.h"

#include "trovex/service/process_memory.h"

namespace trovex {

IndexOwner::IndexOwner() : current_(std::make_shared<Index>()) {}

bool IndexOwner::ready() const {
  std::lock_guard lock(readyMutex_);
  return ready_;
}

bool IndexOwner::waitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(readyMutex_);
  readyChanged_.wait_for(lock, timeout, [this] { return ready_ || abandoned_; });
  return ready_;
}

void IndexOwner::abandonWaiters() {
  {
    std::lock_guard lock(readyMutex_);
    abandoned_ = true;
  }
  readyChanged_.notify_all();
}

IndexOwner::ReadAccess IndexOwner::read() const {
  std::shared_lock lock(mutex_);
  std::shared_ptr<const Index> index = current_;
  return ReadAccess(std::move(lock), std::move(index));
}

void IndexOwner::install(Index index) {
  auto fresh = std::make_shared<Index>(std::move(index));
  fresh->touch();  // newer than every index before it, however long its scan took
  std::shared_ptr<Index> old;
  {
    std::unique_lock lock(mutex_);
    old = std::move(current_);
    current_ = std::move(fresh);
  }
  {
    std::lock_guard lock(readyMutex_);
    ready_ = true;
  }
  readyChanged_.notify_all();
  // `old` is released outside the lock, if no list holds it. A scan, load or
  // compaction leaves the allocator holding the memory of its scratch arrays
  // and of the previous index: hand it back, or it stays resident for good.
  old.reset();
  releaseFreedMemory();
}

}  // namespace trovex
