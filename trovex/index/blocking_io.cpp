/*
 * Transfers whole buffers over a file descriptor, repeating read or write after partial transfers
 * and after interruption by a signal.
 */
#include "trovex/index/blocking_io.h"

#include <unistd.h>

#include <cerrno>

namespace trovex {

long long readFull(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is no error: the caller gets the count so far, which is then less than size.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

int writeFull(int fd, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace trovex
