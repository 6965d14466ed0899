#include "protocol/frame_io.h"

#include "common/prefault.h"

namespace trovex::protocol {

const char* receiveStatusName(ReceiveStatus status) {
  switch (status) {
    case ReceiveStatus::Ok: return "ok";
    case ReceiveStatus::Closed: return "closed by the peer";
    case ReceiveStatus::Idle: return "idle too long";
    case ReceiveStatus::Timeout: return "frame not completed in time";
    case ReceiveStatus::Truncated: return "closed inside a frame";
    case ReceiveStatus::BadHeader: return "bad frame header";
    case ReceiveStatus::IoError: return "read error";
  }
  return "unknown";
}

namespace {

// A result page of a few hundred paths and up; below, the fault or two of a
// fresh buffer cost less than the call.
constexpr uint32_t kPrefaultFrameBytes = 16 * 1024;

ReceiveResult fromIo(const IoResult& io, bool started) {
  ReceiveResult r;
  switch (io.status) {
    case IoStatus::Ok: break;
    case IoStatus::Eof: r.status = (started || io.bytes > 0) ? ReceiveStatus::Truncated : ReceiveStatus::Closed; break;
    case IoStatus::Timeout: r.status = (started || io.bytes > 0) ? ReceiveStatus::Timeout : ReceiveStatus::Idle; break;
    case IoStatus::Error: r.status = ReceiveStatus::IoError; r.error = io.error; break;
  }
  return r;
}

}  // namespace

ReceiveResult receiveFrame(int fd, uint32_t maxFrameBytes, Deadline idleDeadline,
                           std::chrono::milliseconds completionTimeout, ReceivedFrame& out) {
  // The first byte may take until the idle deadline; from then on the frame
  // has its completion time-out. Whatever of the header has arrived by then
  // comes in the same read: most often all of it.
  char header[kFrameHeaderBytes];
  IoResult io = readAtLeast(fd, header, 1, kFrameHeaderBytes, idleDeadline);
  if (io.status != IoStatus::Ok) return fromIo(io, false);
  size_t got = io.bytes;
  Deadline complete = deadlineAfter(completionTimeout);
  if (got < 4) {
    io = readFull(fd, header + got, 4 - got, complete);
    if (io.status != IoStatus::Ok) return fromIo(io, true);
  }

  FrameHeader h;
  // Check the length before waiting for the type byte, so a zero or absurd
  // length is answered at once.
  DecodeStatus st = decodeHeader(std::string_view(header, 4), maxFrameBytes, h);
  if (st != DecodeStatus::NeedMore) return ReceiveResult{ReceiveStatus::BadHeader, st, 0};
  if (got < kFrameHeaderBytes) {
    io = readFull(fd, header + 4, 1, complete);
    if (io.status != IoStatus::Ok) return fromIo(io, true);
  }
  st = decodeHeader(std::string_view(header, kFrameHeaderBytes), maxFrameBytes, h);
  if (st != DecodeStatus::Ok) return ReceiveResult{ReceiveStatus::BadHeader, st, 0};

  out.type = h.type;
  // One byte of room past the payload: a result page is decoded in place by
  // terminating its last path there, which must not copy the frame.
  out.payload.reserve(h.payloadBytes() + 1);
  if (h.payloadBytes() >= kPrefaultFrameBytes) prefaultForWriting(out.payload.data(), h.payloadBytes() + 1);
  out.payload.resize(h.payloadBytes());
  io = readFull(fd, out.payload.data(), out.payload.size(), complete);
  if (io.status != IoStatus::Ok) return fromIo(io, true);
  return ReceiveResult{};
}

IoResult sendBytes(int fd, std::string_view bytes, Deadline deadline) {
  return writeFull(fd, bytes.data(), bytes.size(), deadline);
}

}  // namespace trovex::protocol
