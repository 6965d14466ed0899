// One service per user: an exclusive flock on a file in the socket directory,
// held for the life of the process. The kernel drops it when the process
// dies, so a crashed instance never blocks the next one. The file holds
// nothing but what a stopping service has to tell the one who stopped it.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace trovex {

class InstanceLock {
 public:
  enum class Result { Acquired, HeldElsewhere };

  // Tries to take the lock without waiting. Throws std::system_error when the
  // lock file cannot be opened or locked for another reason.
  Result tryAcquire(const std::string& path);
  void release() { fd_.reset(); }
  // Leaves a line for whoever waits for this service to stop (`trovex
  // stop`); the next service to take the lock wipes it.
  void leaveNote(const std::string& text);
  bool held() const { return fd_.valid(); }

  // Whether some process holds the lock at `path` now (false when no file).
  static bool isHeld(const std::string& path);
  // The note the last holder left ("" when none).
  static std::string note(const std::string& path);

 private:
  UniqueFd fd_;
};

}  // namespace trovex
