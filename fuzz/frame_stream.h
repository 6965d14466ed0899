// The frames of a byte stream, read the two ways the programs read them: cut
// from memory with splitFrame, and received from a descriptor with
// receiveFrame (here a pipe holding the bytes, closed behind them). Both must
// find the same frames and fail at the same place for the same reason.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame_io.h"

namespace fuzzing {

struct StreamFrame {
  trovex::protocol::FrameType type;
  std::string_view payload;  // into the input
  std::string_view wire;     // the whole frame as it was on the wire
};

// Inputs longer than this are skipped: they would not fit into the pipe at once.
inline constexpr size_t kMaxStreamBytes = 65536;

inline std::vector<StreamFrame> splitStream(std::string_view bytes, uint32_t maxFrameBytes) {
  using namespace trovex::protocol;
  if (bytes.size() > kMaxStreamBytes) abort();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) abort();
  // The caller keeps inputs within the pipe's default capacity, so this write never blocks.
  if (trovex::writeFull(pipeFds[1], bytes.data(), bytes.size(), trovex::kNoDeadline).status != trovex::IoStatus::Ok)
    abort();
  ::close(pipeFds[1]);

  std::vector<StreamFrame> frames;
  std::string_view rest = bytes;
  for (;;) {
    FrameView view;
    size_t consumed = 0;
    DecodeStatus split = splitFrame(rest, maxFrameBytes, view, consumed);
    ReceivedFrame received;
    ReceiveResult r = receiveFrame(pipeFds[0], maxFrameBytes, trovex::deadlineAfter(std::chrono::seconds(5)),
                                   std::chrono::seconds(5), received);
    if (split == DecodeStatus::Ok) {
      if (r.status != ReceiveStatus::Ok || received.type != view.type || received.payload != view.payload) abort();
      frames.push_back({view.type, view.payload, rest.substr(0, consumed)});
      rest.remove_prefix(consumed);
      continue;
    }
    if (split == DecodeStatus::NeedMore) {
      // Only an empty rest is a clean end; anything else was cut off.
      if (r.status != (rest.empty() ? ReceiveStatus::Closed : ReceiveStatus::Truncated)) abort();
    } else if (r.status != ReceiveStatus::BadHeader || r.decode != split) {
      abort();
    }
    break;
  }
  ::close(pipeFds[0]);
  return frames;
}

}  // namespace fuzzing
