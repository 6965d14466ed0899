#include "common/full_io.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace trovex {

namespace {

// Milliseconds poll() may wait before the deadline; -1 for none.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for `events`; Ok also when the peer hung up or errored, so that the
// following read/write reports what happened.
IoStatus waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = pollTimeout(deadline);
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return IoStatus::Ok;
    if (n == 0) {
      if (timeout == 0 || Clock::now() >= deadline) return IoStatus::Timeout;
      continue;  // poll rounds to milliseconds; wait out the rest
    }
    if (errno != EINTR) return IoStatus::Error;
  }
}

// Waits for `events`; false with the wait's failure recorded in `r`.
bool waitOrFail(int fd, short events, Deadline deadline, IoResult& r) {
  IoStatus w = waitFor(fd, events, deadline);
  if (w == IoStatus::Ok) return true;
  r.status = w;
  r.error = w == IoStatus::Error ? errno : 0;
  return false;
}

// Moves at least `minimum` bytes, one call of `step(socket, done)` at a time
// (a read or a write: bytes moved, 0 at the end, or -1 with errno). Sockets
// are tried first, as asked, and a descriptor that is none is then read or
// written plainly.
template <typename Step>
IoResult transfer(int fd, size_t minimum, short events, Deadline deadline, bool socket, Step step) {
  IoResult r;
  while (r.bytes < minimum) {
    // A non-socket may be blocking: wait first so the call cannot outlast the deadline.
    if (!socket && deadline != kNoDeadline && !waitOrFail(fd, events, deadline, r)) return r;
    ssize_t n = step(socket, r.bytes);
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (events != POLLIN) continue;
      r.status = IoStatus::Eof;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.status = IoStatus::Error;
      r.error = errno;
      return r;
    }
    if (!waitOrFail(fd, events, deadline, r)) return r;
  }
  return r;
}

}  // namespace

IoStatus waitReadable(int fd, Deadline deadline) { return waitFor(fd, POLLIN, deadline); }

bool readableWhileAwake(int fd, std::chrono::microseconds awake) {
  const Deadline until = Clock::now() + awake;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&p, 1, 0);
    if (ready != 0) return ready > 0;  // a failed look leaves it to the sleeping wait
    if (Clock::now() >= until) return false;
    ::sched_yield();
  }
}

IoResult readFull(int fd, void* buffer, size_t count, Deadline deadline) {
  return readAtLeast(fd, buffer, count, count, deadline);
}

IoResult readAtLeast(int fd, void* buffer, size_t minimum, size_t capacity, Deadline deadline) {
  auto* p = static_cast<char*>(buffer);
  // Without a deadline nothing needs recv()'s MSG_DONTWAIT.
  return transfer(fd, minimum, POLLIN, deadline, deadline != kNoDeadline, [&](bool socket, size_t done) {
    return socket ? ::recv(fd, p + done, capacity - done, MSG_DONTWAIT) : ::read(fd, p + done, capacity - done);
  });
}

IoResult writeFull(int fd, const void* buffer, size_t count, Deadline deadline) {
  const auto* p = static_cast<const char*>(buffer);
  return transfer(fd, count, POLLOUT, deadline, true, [&](bool socket, size_t done) {
    return socket ? ::send(fd, p + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                  : ::write(fd, p + done, count - done);
  });
}

}  // namespace trovex
