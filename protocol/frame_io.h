// Sending and receiving whole frames over a descriptor, with the two
// deadlines of the protocol: how long to wait for a frame to begin, and how
// long a frame that has begun may take to complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "common/full_io.h"

namespace trovex::protocol {

inline constexpr std::chrono::milliseconds kFrameCompletionTimeout{5000};

enum class ReceiveStatus {
  Ok,
  Closed,     // end of file before the first byte of a frame: a clean close
  Idle,       // no frame began before the idle deadline
  Timeout,    // a frame began but did not complete in time
  Truncated,  // end of file inside a frame
  BadHeader,  // see `decode`; the payload was not read
  IoError,    // see `error`
};

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::Ok;
  DecodeStatus decode = DecodeStatus::Ok;
  int error = 0;
};

struct ReceivedFrame {
  FrameType type = FrameType::Error;
  std::string payload;
  FrameView view() const { return FrameView{type, payload}; }
};

const char* receiveStatusName(ReceiveStatus status);

// Reads one frame. The header is checked (length, known type) before the
// payload is read or any memory is reserved for it; a zero length is caught
// from the length bytes alone.
ReceiveResult receiveFrame(int fd, uint32_t maxFrameBytes, Deadline idleDeadline,
                           std::chrono::milliseconds completionTimeout, ReceivedFrame& out);

// Writes encoded frames in full. Ok or the failure of the underlying write.
IoResult sendBytes(int fd, std::string_view bytes, Deadline deadline);

}  // namespace trovex::protocol
