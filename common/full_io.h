// Whole-buffer reads and writes, for files, pipes and sockets alike. They
// retry EINTR and short counts. With a deadline they wait with poll(), so a
// slow or stalled peer costs at most the time left until it (exactly so for
// sockets and non-blocking descriptors; a blocking pipe may hold a write up
// longer); without one a blocking descriptor simply blocks. Sockets are
// written with MSG_NOSIGNAL: a peer that went away is an error here, never a
// SIGPIPE in the caller's process.
#pragma once

#include <chrono>
#include <cstddef>

namespace trovex {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class IoStatus {
  Ok,
  Eof,      // the peer closed before `bytes` reached the count asked for
  Timeout,  // the deadline passed first
  Error,    // see `error` (an errno value)
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  size_t bytes = 0;  // transferred before the call returned
  int error = 0;
};

IoResult readFull(int fd, void* buffer, size_t count, Deadline deadline = kNoDeadline);
// As readFull for `minimum` bytes, taking up to `capacity` that are already
// there: several small fields in one call instead of one call each.
IoResult readAtLeast(int fd, void* buffer, size_t minimum, size_t capacity, Deadline deadline = kNoDeadline);
IoResult writeFull(int fd, const void* buffer, size_t count, Deadline deadline = kNoDeadline);

// Waits until `fd` is readable (data or end of file). Ok, Timeout or Error.
IoStatus waitReadable(int fd, Deadline deadline);

}  // namespace trovex
