/*
 * A deque under a mutex serves as the message queue: posting appends and wakes one waiter, taking
 * removes from the front.
 */
#include <chrono>

#include "platform/util_window.h"

namespace platform {

void TUtilWindow::PostMessage(uint32_t message) {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FQueue.push_back(message);
  }
  FPosted.notify_one();
}

bool TUtilWindow::PeekMessage(uint32_t& message) {
  std::lock_guard<std::mutex> hold(FLock);
  if (FQueue.empty()) return false;
  message = FQueue.front();
  FQueue.pop_front();
  return true;
}

bool TUtilWindow::WaitMessage(uint32_t& message, int timeoutMs) {
  std::unique_lock<std::mutex> hold(FLock);
  // The condition is checked before sleeping too, so a message posted earlier is not missed.
  if (!FPosted.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !FQueue.empty(); }))
    return false;
  message = FQueue.front();
  FQueue.pop_front();
  return true;
}

}  // namespace platform
