// The client side of `trovex status` and `trovex stop`.
#pragma once

#include <chrono>
#include <string>

#include "protocol/runtime_paths.h"

namespace trovex {

enum class ControlStatus {
  Ok,
  NotRunning,  // no socket, or nobody listening
  TooOld,      // the running service speaks an older protocol
  Failed,      // see message
};

struct ControlResult {
  ControlStatus status = ControlStatus::Ok;
  std::string text;  // the status text, what the stopped service left to say, or what went wrong
};

// Asks the running service for its status text.
ControlResult queryStatus(const RuntimePaths& paths, std::chrono::milliseconds timeout);

// Asks the running service to stop and waits up to `wait` until it has
// released its instance lock.
ControlResult stopService(const RuntimePaths& paths, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds wait);

}  // namespace trovex
