// One connection to the running service: connecting, the greeting, and the
// FIND exchange. Results are library statuses (kRivovidir* of the C
// interface); every failure leaves the connection closed.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "protocol/runtime_paths.h"
#include "common/unique_fd.h"

namespace rivovidir {

class ProgressLine;

// One page as the service delivered it.
// The paths point into the frames they came in, which the page keeps.
struct ResultPage {
  std::vector<const char*> paths;
  std::deque<std::string> frames;  // a deque: its strings never move
  int64_t total = 0;
  std::string refusal;  // with kRivovidirBadSearch: why the service would not run the search
};

// How a reply ended short because the service hung up.
enum class HangUp {
  None,
  BeforeReply,  // it said nothing about the request
  DuringReply,
};

enum class SendOutcome {
  Sent,
  TimedOut,
  Failed,  // the peer is gone: nothing of the request can have been served
};

class ServiceConnection {
 public:
  // Checks the socket directory, connects and reads the service's greeting
  // within `timeout`. kRivovidirOk with an open connection; kRivovidirNotRunning
  // when there is no socket or nobody listens; kRivovidirTooOld for a service
  // older than this library understands; kRivovidirTimeout when it does not
  // greet in time; kRivovidirCommunicationFailed for anything else, including
  // a socket directory that someone else could have prepared. A service at
  // its connection limit is asked again until `timeout` has passed.
  int32_t open(const trovex::RuntimePaths& paths, std::chrono::milliseconds timeout);

  bool isOpen() const { return fd_.valid(); }
  void close();
  const std::string& socketPath() const { return socketPath_; }

  // True when the service has neither sent anything nor hung up since the
  // last reply, so a request sent now starts a clean exchange.
  bool isIdle() const;

  SendOutcome sendFind(const trovex::protocol::FindRequest& request, std::chrono::milliseconds timeout);

  // Sends a FIND whose reply the next call reads, without waiting for room
  // in the socket. False when it did not go out; the connection is then as
  // it was, or closed if only part of the frame could be sent.
  bool sendFindAhead(const trovex::protocol::FindRequest& request, std::chrono::milliseconds timeout);

  // Reads the reply to a FIND: PROGRESS frames (each restarts the clock of
  // `silence` and updates `progress`), RESULT_PART frames, then RESULT.
  // Checks the page against `startIndex`, `pageSize` and its total, and
  // every path for being a usable C string. `hangUp` tells whether the
  // service hung up, and whether before saying anything about the request.
  int32_t receivePage(int32_t startIndex, int32_t pageSize, std::chrono::milliseconds silence,
                      ProgressLine& progress, ResultPage& page, HangUp& hangUp);

 private:
  int32_t fail(int32_t status);

  trovex::UniqueFd fd_;
  std::string socketPath_;
  std::string pendingHello_;  // CLIENT_HELLO, until the first request takes it along
};

// The library status for a status the service put into RESULT or ERROR.
int32_t statusFromService(trovex::protocol::Status status);

}  // namespace rivovidir
