#include "trovex/service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trovex {

InstanceLock::Result InstanceLock::tryAcquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    // A note of the last holder's stays; nothing else depends on it.
  }
  fd_ = std::move(fd);
  return Result::Acquired;
}

void InstanceLock::leaveNote(const std::string& text) {
  if (!fd_) return;
  if (::ftruncate(fd_.get(), 0) != 0) return;
  ssize_t ignored = ::pwrite(fd_.get(), text.data(), text.size(), 0);  // a few bytes: one write
  (void)ignored;
}

std::string InstanceLock::note(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return {};
  char text[512];
  ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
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
