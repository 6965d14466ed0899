// Turning `trovex` into a background process. The parent learns from a pipe
// whether the child came up, so its exit status tells the caller the truth.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "common/unique_fd.h"

namespace trovex {

struct Detached {
  bool inChild = false;
  pid_t child = -1;  // in the parent
  UniqueFd pipe;     // child: write end for reportReady; parent: read end
};

// Forks. The child gets its own session, "/" as working directory and
// /dev/null as standard input, output and error. Call before any thread is
// started. Throws std::system_error.
Detached detachProcess();

// In the child: tells the waiting parent that the service is serving (or not).
void reportReady(UniqueFd& pipe, bool ok);

// In the parent: true once the child reported ok; false when it reported a
// failure, died, or said nothing within `timeout`.
bool waitForChild(UniqueFd& pipe, std::chrono::milliseconds timeout);

}  // namespace trovex
