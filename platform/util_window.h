// The search client's hidden message target: a queue that any thread may post
// to and that its owner takes messages from, oldest first.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform {

class TUtilWindow {
 public:
#ifdef _WIN32
  // A hidden window of the calling thread; its queue is that thread's.
  TUtilWindow();
  ~TUtilWindow();
  TUtilWindow(const TUtilWindow&) = delete;
  TUtilWindow& operator=(const TUtilWindow&) = delete;
#endif
  // Puts `message` at the end of the queue and returns without waiting.
  void PostMessage(uint32_t message);
  // Takes the oldest message out of the queue; false at once when there is none.
  bool PeekMessage(uint32_t& message);
  // Like PeekMessage, but waits up to `timeoutMs` for a message to arrive.
  bool WaitMessage(uint32_t& message, int timeoutMs);

 private:
#ifdef _WIN32
  void* FWindow;  // the window's HWND
#else
  std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<uint32_t> FQueue;
#endif
};

}  // namespace platform
