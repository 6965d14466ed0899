// The library's process-wide side of the conversation with the service: one
// kept connection, guarded by a mutex, shared by the three entry points, and
// at most one request on it whose reply is still unread (the page asked
// ahead). Everything runs on the caller's thread, inside the mutex.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "librivovidir/service_connection.h"

namespace rivovidir {

struct FindArguments {
  std::string_view searchText;
  std::string_view includeDir;  // as the caller gave it: relative to its cwd, or absolute
  std::string_view excludeDir;
  int32_t pageSize = 0;
  int32_t startIndex = 0;
  uint32_t flags = 0;  // protocol::kFind* bits
  std::chrono::milliseconds silence{1000};  // longest wait for the service to say something
};

class ServiceClient {
 public:
  // The one instance of this process. Never destroyed, so a call made while
  // the process exits still finds it.
  static ServiceClient& instance();

  // Ready (0), not running but startable (2), not installed (9), too old (4),
  // or unusable (3: unsafe socket directory, garbled or missing greeting).
  int32_t checkRequirement();

  // Starts the service unless it already answers, and waits until it greets
  // or a bounded time has passed. A program found that another user could
  // have put there is not started: status 9, and `refusal` says why.
  int32_t launchService(std::string& refusal);

  // One page of a search. On success `page` holds what the service sent.
  int32_t find(const FindArguments& arguments, ResultPage& page);

 private:
  ServiceClient() = default;

  // Makes sure connection_ is open, idle and talks to the socket of the
  // current environment. `reused` tells whether it was already open;
  // `dropped`, that a connection kept to the same service was found closed.
  int32_t ensureConnected(std::chrono::milliseconds timeout, bool& reused, bool& dropped);
  int32_t ensureConnected(std::chrono::milliseconds timeout);

  // True when the request sent ahead is `request`, so that its reply, unread
  // on connection_, answers it. Any other reply asked ahead is read and
  // dropped.
  bool takeSentAhead(const trovex::protocol::FindRequest& request);
  void dropSentAhead();
  // Remembers the page delivered and, when the caller reads page after page
  // and more follow, asks for the next one before the caller does.
  void delivered(const trovex::protocol::FindRequest& request, const ResultPage& page,
                 std::chrono::milliseconds timeout);

  std::mutex mutex_;
  ServiceConnection connection_;
  pid_t owner_ = 0;  // the process that opened connection_
  // The page after the last one delivered, asked for over connection_ as
  // soon as that one arrived: the service renders it and its reply waits in
  // the socket while the caller takes in the last one. One page at most.
  std::optional<trovex::protocol::FindRequest> sentAhead_;
  std::chrono::milliseconds sentAheadSilence_{0};
  std::optional<trovex::protocol::FindRequest> lastDelivered_;
  size_t lastDeliveredCount_ = 0;
  // The socket of a kept connection that broke while a reply sent ahead was
  // dropped: the next connection to it counts as a kept one found closed.
  std::string droppedAheadSocket_;
};

}  // namespace rivovidir
