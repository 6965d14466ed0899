#include "trovex/index/parallel_parts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// The helper threads live as long as the process; the object is never
// destroyed, so a helper still waiting at exit touches nothing freed.
class Helpers {
 public:
  static Helpers& instance() {
    static Helpers* helpers = new Helpers();
    return *helpers;
  }

  size_t limit() const { return limit_.load(); }

  // Offers helpers up to `tickets` chances to take a part of batch.
  void offer(const std::shared_ptr<Batch>& batch, size_t tickets) {
    std::lock_guard lock(mutex_);
    startUpTo(tickets);
    for (size_t t = 0; t < tickets && t < started_; ++t) queue_.push_back(batch);
    wake_.notify_all();
  }

 private:
  Helpers() {
    unsigned processors = std::thread::hardware_concurrency();
    limit_.store(std::clamp<size_t>(processors, 1, kMaxParts));
  }

  // Under mutex_.
  void startUpTo(size_t wanted) {
    while (started_ < wanted && started_ + 1 < limit_.load()) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        limit_.store(started_ + 1);  // no more threads to be had: callers run the rest
        return;
      }
      ++started_;
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      batch->runOne();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  size_t started_ = 0;
  std::atomic<size_t> limit_{1};
};

}  // namespace

size_t parallelPartsLimit() { return Helpers::instance().limit(); }

void runParts(size_t count, const std::function<void(size_t)>& part) {
  if (count == 0) return;
  if (count == 1) {
    part(0);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->part = &part;
  batch->count = count;
  Helpers::instance().offer(batch, count - 1);
  while (batch->runOne()) {
  }
  std::unique_lock lock(batch->mutex);
  batch->allDone.wait(lock, [&] { return batch->done == batch->count; });
  if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace trovex
