#include "trovex/index/parallel_parts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "trovex/index/worker_pool.h"

namespace trovex {

namespace {

constexpr size_t kMaxParts = 4;

struct Batch {
  const std::function<void(size_t)>* part = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};  // the next part to be claimed
  std::mutex mutex;
  std::condition_variable allDone;
  size_t done = 0;
  std::exception_ptr failure;

  // Claims and runs one part; false when none was left to claim.
  bool runOne() {
    size_t i = next.fetch_add(1);
    if (i >= count) return false;
    std::exception_ptr thrown;
    try {
      (*part)(i);
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (thrown && !failure) failure = thrown;
    if (++done == count) allDone.notify_one();
    return true;
  }
};

size_t partsLimit() {
  static const size_t limit = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxParts);
  return limit;
}

// Never destroyed: a helper still waiting at exit touches nothing freed.
WorkerPool& helpers() {
  static WorkerPool* pool = new WorkerPool(partsLimit() - 1);
  return *pool;
}

}  // namespace

size_t parallelPartsLimit() { return partsLimit(); }

void runParts(size_t count, const std::function<void(size_t)>& part) {
  if (count == 0) return;
  if (count == 1) {
    part(0);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->part = &part;
  batch->count = count;
  try {
    for (size_t i = 1; i < count; ++i) helpers().run([batch] { batch->runOne(); });
  } catch (const std::system_error&) {
    // No thread to be had: the caller runs what no helper took.
  }
  while (batch->runOne()) {
  }
  std::unique_lock lock(batch->mutex);
  batch->allDone.wait(lock, [&] { return batch->done == batch->count; });
  if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace trovex
