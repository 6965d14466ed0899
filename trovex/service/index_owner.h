// Owns the service's current index and guards it: many searches read at once,
// one writer mutates (live updates) or replaces it (compaction, reload). A
// waiting writer goes before searches that come after it.
//
// The index lives behind a shared_ptr so that a result list taken from it can
// keep it alive: a replaced index is never mutated again, so lists pointing
// into it stay renderable (see ResultCache).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock

#include "trovex/index/index.h"
#include "trovex/service/writer_first_mutex.h"

namespace trovex {

class IndexOwner {
 public:
  // Shared access to the current index, held as long as the object lives.
  class ReadAccess {
   public:
    const Index& index() const { return *index_; }
    const std::shared_ptr<const Index>& shared() const { return index_; }

   private:
    friend class IndexOwner;
    ReadAccess(std::shared_lock<WriterFirstMutex> lock, std::shared_ptr<const Index> index)
        : lock_(std::move(lock)), index_(std::move(index)) {}
    std::shared_lock<WriterFirstMutex> lock_;
    std::shared_ptr<const Index> index_;
  };

  IndexOwner();

  // False until the first complete index is installed.
  bool ready() const;
  // Waits up to `timeout` for ready() or for abandonWaiters(); returns ready().
  bool waitReady(std::chrono::milliseconds timeout) const;
  // Wakes every waitReady() at once (the service is stopping).
  void abandonWaiters();

  // Only valid once ready(). Holds the shared lock until destroyed.
  ReadAccess read() const;

  // Makes `index` the current one (the first scan, a compaction, a reload).
  // Lists of the previous index keep it alive; it is not changed again.
  void install(Index index);

  // The current index for the one thread that mutates and installs: its
  // reads need no lock, since nothing else writes. Valid until its next
  // install().
  const Index& writerView() const { return *current_; }

  // Runs f(Index&) under the exclusive lock: the entry point of live updates.
  // Ids already handed out must stay renderable (Index removes by tombstones).
  template <typename F>
  decltype(auto) mutate(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(*current_);
  }

 private:
  mutable WriterFirstMutex mutex_;
  std::shared_ptr<Index> current_;

  mutable std::mutex readyMutex_;
  mutable std::condition_variable readyChanged_;
  bool ready_ = false;
  bool abandoned_ = false;
};

}  // namespace trovex
