#include "trovex/service/progress_ticker.h"

#include <poll.h>

#include <algorithm>

#include "protocol/codec.h"
#include "protocol/frame_io.h"

namespace trovex {

ProgressTicker::ProgressTicker(std::chrono::milliseconds every) : every_(every) {}

ProgressTicker::~ProgressTicker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressTicker::start() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

ProgressTicker::Ticking::Ticking(ProgressTicker* ticker, int fd) : ticker_(ticker), fd_(fd) {
  if (!ticker_) return;
  due_ = Clock::now() + ticker_->every_;
  bool wake;
  {
    std::lock_guard lock(ticker_->mutex_);
    ticker_->active_.push_back(this);
    // A waiting ticker's deadline is never later than this slot's first tick,
    // so only one that waits without a deadline needs waking.
    wake = ticker_->idle_;
  }
  if (wake) ticker_->wake_.notify_one();
}

std::string ProgressTicker::Ticking::end() {
  if (!ticker_) return {};
  std::lock_guard lock(ticker_->mutex_);
  std::erase(ticker_->active_, this);
  ticker_ = nullptr;
  return clientGone_.load(std::memory_order_relaxed) ? std::string() : std::move(unsent_);
}

void ProgressTicker::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (active_.empty()) {
      idle_ = true;
      wake_.wait(lock, [this] { return stopping_ || !active_.empty(); });
      idle_ = false;
      continue;
    }
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Ticking* slot : active_) {
      if (slot->due_ <= now) {
        tick(*slot);
        slot->due_ = now + every_;
      }
      next = std::min(next, slot->due_);
    }
    wake_.wait_until(lock, next);
  }
}

void ProgressTicker::tick(Ticking& slot) {
  if (slot.clientGone_.load(std::memory_order_relaxed)) return;
  // A client that has closed is seen by its hang-up, without a write.
  pollfd p{slot.fd_, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
    slot.clientGone_.store(true, std::memory_order_relaxed);
    return;
  }
  // Never wait on a client here: one that does not read would hold up the
  // ticks of all others. What the socket does not take now is kept, and a
  // new frame only follows a whole one.
  bool fresh = slot.unsent_.empty();
  if (fresh) {
    protocol::encodeProgress(slot.unsent_, protocol::Progress{0});
  }
  IoResult r = protocol::sendBytes(slot.fd_, slot.unsent_, Clock::now());
  switch (r.status) {
    case IoStatus::Ok:
      slot.unsent_.clear();
      break;
    case IoStatus::Timeout:  // the socket is full
      if (fresh && r.bytes == 0) {
        slot.unsent_.clear();  // nothing of it went out: this tick is skipped
      } else {
        slot.unsent_.erase(0, r.bytes);
      }
      break;
    default:
      slot.clientGone_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace trovex
