// One client connection: the greeting, then requests answered in order until
// the client closes, falls idle, misbehaves or the service stops. Every fault
// ends this connection only; nothing here throws to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "trovex/index/scanner.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/logger.h"
#include "trovex/service/progress_ticker.h"
#include "trovex/service/search_responder.h"

namespace trovex {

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
  // Told when a connection begins and ends waiting for its next request.
  std::function<void(uint64_t connectionId, bool waiting)> waitingForRequest;
  uint16_t announcedVersion = 0;  // in HELLO; a test hook may lower it
  uint32_t replyDelayMs = 0;      // test hook: stall before each FIND answer
  uint32_t searchDelayMs = 0;     // test hook: each FIND computes this much longer
  ConnectionTimeouts timeouts;
};

// Sends HELLO on the accepting thread, so that the client goes on while a
// connection thread wakes for it. False when the socket did not take it
// whole: the peer is gone, and the connection is dropped.
bool sendGreeting(int fd, const ConnectionContext& context);

// How a connection ended, for what outlives it.
struct ConnectionEnd {
  bool peerClosed = false;  // it hung up: between requests, or while its reply went out
  std::optional<uint64_t> session;  // of its last FIND
};

// Serves the connected socket `fd` (borrowed: the caller closes it), which
// has had its HELLO from sendGreeting.
ConnectionEnd serveConnection(int fd, const ConnectionContext& context, uint64_t connectionId);

}  // namespace trovex
