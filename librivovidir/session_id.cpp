#include "librivovidir/session_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace rivovidir {

namespace {

uint64_t drawRandomId() {
  uint64_t id = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&id);
  size_t filled = 0;
  while (filled < sizeof id) {
    ssize_t got = ::getrandom(bytes + filled, sizeof id - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < sizeof id) {
    // No kernel randomness (very old kernel or a seccomp filter): the id
    // only has to differ between processes, so time and pid will do.
    uint64_t now = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    id = now * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  return id == 0 ? 1 : id;
}

}  // namespace

uint64_t processSessionId() {
  static std::mutex mutex;
  static uint64_t id = 0;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  pid_t self = ::getpid();
  if (id == 0 || owner != self) {
    id = drawRandomId();
    owner = self;
  }
  return id;
}

}  // namespace rivovidir
