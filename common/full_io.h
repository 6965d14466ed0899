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

// Looks for input without going to sleep, for at most `awake`: true once
// `fd` is readable (data, end of file or an error to read), false when the
// time is up first. For a reply due within a fraction of a millisecond,
// where a sleep on the descriptor and the wake-up after it cost as much as
// the wait itself (processors that halt when idle, as virtual ones do). It
// gives the processor to anything else ready to run there between looks.
bool readableWhileAwake(int fd, std::chrono::microseconds awake);

}  // namespace trovex
