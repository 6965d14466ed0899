// One client connection: the greeting, then requests answered in order until
// the client closes, falls idle, misbehaves or the service stops. Every fault
// ends this connection only; nothing here throws to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trovex/index/scanner.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/logger.h"
#include "trovex/service/search_responder.h"

namespace trovex {

// Writes PROGRESS to every connection whose answer is still being computed,
// so a client that counts silence does not give up on a long search. One
// thread serves the whole service; the connection's own thread computes, so
// a request answered before the first tick costs two short lock round trips
// and nothing is written.
class ProgressTicker {
 public:
  ProgressTicker(std::chrono::milliseconds every, const ScanProgress* scanProgress);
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

   private:
    friend class ProgressTicker;
    ProgressTicker* ticker_;
    int fd_;
    std::chrono::steady_clock::time_point due_;
    std::string unsent_;
    bool failed_ = false;  // a write failed: the connection finds out on its own
  };

 private:
  void run();
  void tick(Ticking& slot);

  const std::chrono::milliseconds every_;
  const ScanProgress* scanProgress_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Ticking*> active_;
  bool idle_ = false;  // waiting without a deadline: a new slot must wake it
  bool stopping_ = false;
  std::thread thread_;
};

struct ConnectionTimeouts {
  std::chrono::milliseconds greeting{10'000};        // for the CLIENT_HELLO after connecting
  std::chrono::milliseconds idle{30 * 60 * 1000};    // between requests
  std::chrono::milliseconds frame{5'000};            // a frame once begun
  std::chrono::milliseconds write{30'000};           // one reply chunk to the client
  std::chrono::milliseconds progressEvery{200};      // PROGRESS while waiting for the index or a search
};

struct ConnectionContext {
  IndexOwner* index = nullptr;
  SearchResponder* search = nullptr;
  const ScanProgress* scanProgress = nullptr;
  ProgressTicker* progress = nullptr;  // null: a long search stays silent
  Logger* log = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  std::function<std::string()> statusText;
  std::function<void()> requestStop;
  uint16_t announcedVersion = 0;  // in HELLO; a test hook may lower it
  uint32_t replyDelayMs = 0;      // test hook: stall before each FIND answer
  uint32_t searchDelayMs = 0;     // test hook: each FIND computes this much longer
  ConnectionTimeouts timeouts;
};

// Sends HELLO on the accepting thread, so that the client goes on while a
// connection thread wakes for it. False when the socket did not take it
// whole: the peer is gone, and the connection is dropped.
bool sendGreeting(int fd, const ConnectionContext& context);

// Serves the connected socket `fd` (borrowed: the caller closes it), which
// has had its HELLO from sendGreeting.
void serveConnection(int fd, const ConnectionContext& context, uint64_t connectionId);

}  // namespace trovex
