/*
 * Locks a path with flock, which belongs to the open file: tryAcquire keeps its descriptor in fd_,
 * isHeld probes through a temporary one.
 */
#include "trovex/service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace trovex {

InstanceLock::Result InstanceLock::tryAcquire(const std::string& path) {
  // Without O_CLOEXEC an exec'd child would inherit the descriptor and could keep the lock alive.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // Also reached when this object already holds the lock; fd_ stays unchanged.
    if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
  }
  fd_ = std::move(fd);
  return Result::Acquired;
}

bool InstanceLock::isHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return false;
  // A shared probe: it fails exactly while the service holds its exclusive lock.
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
    // EINTR retries; errors other than EWOULDBLOCK count as not held.
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

}  // namespace trovex
