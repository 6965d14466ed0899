// PROGRESS frames for clients whose answer is still being computed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovex {

// Writes PROGRESS to every connection whose answer is still being computed,
// so a client that counts silence does not give up on a long search. The
// frames count no entries: nothing is being indexed, the answer is only
// slow, and a client must not show it as indexing. One
// thread serves the whole service; the connection's own thread computes, so
// a request answered before the first tick costs two short lock round trips
// and nothing is written. Each tick also tells whether the client is still
// there, so that a search nobody waits for can be given up.
class ProgressTicker {
 public:
  explicit ProgressTicker(std::chrono::milliseconds every);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // Starts the thread. Not in the constructor: the service may still fork
  // after it has built its objects, and a thread does not survive that.
  void start();

  // While it lives, `fd` gets PROGRESS every `every`, the first one `every`
  // after construction; the connection writes nothing else meanwhile. A null
  // ticker sends nothing.
  class Ticking {
   public:
    Ticking(ProgressTicker* ticker, int fd);
    ~Ticking() { end(); }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;

    // Stops the ticks. Returns the rest of a frame the socket took only in
    // part: the connection sends it before anything else.
    std::string end();

    // Set by the ticker once the socket has hung up or failed (a client that
    // only shut down its sending side still reads, and is not gone).
    const std::atomic<bool>& clientGone() const { return clientGone_; }

   private:
    friend class ProgressTicker;
    ProgressTicker* ticker_;
    int fd_;
    std::chrono::steady_clock::time_point due_;
    std::string unsent_;
    std::atomic<bool> clientGone_{false};  // then nothing more is written
  };

 private:
  void run();
  void tick(Ticking& slot);

  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Ticking*> active_;
  bool idle_ = false;  // waiting without a deadline: a new slot must wake it
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace trovex
