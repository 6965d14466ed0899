// Hands memory that searches and ended sessions freed back to the system,
// often enough that it does not stay resident and seldom enough that the
// cost (about a millisecond a time at a million entries) does not add up.
//
// Any thread calls afterFreeing(); the main loop watches timer() and calls
// onTimer(). A release that comes too soon after the last is not dropped
// but put off until the pause is over: the last of a burst of one-shot
// clients is followed by one release, whatever the timing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "common/unique_fd.h"

namespace trovex {

class FreedMemoryRelease {
 public:
  // release: what hands the memory back (the allocator's trim; a fake in tests).
  explicit FreedMemoryRelease(std::function<void()> release,
                              std::chrono::milliseconds pause = std::chrono::seconds(1));
  FreedMemoryRelease(const FreedMemoryRelease&) = delete;
  FreedMemoryRelease& operator=(const FreedMemoryRelease&) = delete;

  // Releases now, or once the pause since the last release is over. Safe from any thread.
  void afterFreeing();
  // Readable when a put-off release is due.
  int timer() const { return timer_.get(); }
  // On the main loop, when timer() is readable.
  void onTimer();

 private:
  std::function<void()> release_;
  std::chrono::steady_clock::duration pause_;
  UniqueFd timer_;
  std::atomic<std::chrono::steady_clock::rep> last_;
  std::atomic<bool> armed_{false};
};

}  // namespace trovex
