/*
 * Splits the process in two, joined by a pipe: the parent keeps the read end, the child the write
 * end. The child sends its verdict as one byte through reportReady, and waitForChild accepts only
 * '1' as success.
 */
#include "trovex/service/detach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/full_io.h"

namespace trovex {

Detached detachProcess() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  Detached d;
  if (pid > 0) {
    d.child = pid;
    d.pipe = std::move(readEnd);
    // Returning closes the parent's copy of the write end. Were it left open, a child that died
    // would cause no end of file, and waitForChild would sit out its timeout.
    return d;
  }
  d.inChild = true;
  d.pipe = std::move(writeEnd);
  readEnd.reset();
  if (::setsid() < 0) throw std::system_error(errno, std::generic_category(), "setsid");
  if (::chdir("/") != 0) throw std::system_error(errno, std::generic_category(), "chdir /");
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!null) throw std::system_error(errno, std::generic_category(), "/dev/null");
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::dup2(null.get(), target) < 0) throw std::system_error(errno, std::generic_category(), "dup2");
  return d;
}

void reportReady(UniqueFd& pipe, bool ok) {
  // The pipe is empty after the first report, so a later call does nothing.
  if (!pipe) return;
  char c = ok ? '1' : '0';
  writeFull(pipe.get(), &c, 1, deadlineAfter(std::chrono::milliseconds(1000)));
  pipe.reset();
}

bool waitForChild(UniqueFd& pipe, std::chrono::milliseconds timeout) {
  char c = 0;
  IoResult r = readFull(pipe.get(), &c, 1, deadlineAfter(timeout));
  return r.status == IoStatus::Ok && c == '1';
}

}  // namespace trovex
