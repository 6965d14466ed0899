#include "trovex/service/freed_memory_release.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace trovex {

namespace {
std::chrono::steady_clock::rep ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

FreedMemoryRelease::FreedMemoryRelease(std::function<void()> release, std::chrono::milliseconds pause)
    : release_(std::move(release)), pause_(pause), last_(ticksNow() - pause_.count()) {
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

void FreedMemoryRelease::afterFreeing() {
  auto now = ticksNow();
  auto last = last_.load();
  auto since = std::chrono::steady_clock::duration(now - last);
  if (since >= pause_) {
    // One of the threads that find the pause over releases; the others had
    // their memory freed before it did.
    if (last_.compare_exchange_strong(last, now)) release_();
    return;
  }
  if (armed_.exchange(true)) return;  // the release already put off covers this one
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(pause_ - since);
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  at.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
  if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
  if (::timerfd_settime(timer_.get(), 0, &at, nullptr) != 0) armed_ = false;
}

void FreedMemoryRelease::onTimer() {
  uint64_t expirations;
  if (::read(timer_.get(), &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  // Cleared before the release, so memory freed during it puts off another.
  armed_ = false;
  last_ = ticksNow();
  release_();
}

}  // namespace trovex
