// Encoding and decoding of the frames declared in messages.h. Encoders append
// one complete frame to a buffer. Decoders take untrusted bytes: they check
// every length against what is left and against its limit before copying, and
// report what was wrong instead of throwing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/messages.h"

namespace trovex::protocol {

enum class DecodeStatus {
  Ok,
  NeedMore,        // the bytes end before the frame does (only from splitFrame)
  EmptyFrame,      // length 0: not even a type byte
  FrameTooLarge,   // length over the receiver's limit
  UnknownType,
  Truncated,       // a field runs past the end of the payload
  TrailingBytes,   // payload longer than its fields
  FieldTooLarge,   // a text over its own limit
  BadMagic,
  BadFlags,        // a FIND flag bit outside kFindKnownFlags
  RelativeDir,     // a non-empty include/exclude dir not starting with '/'
  ZeroByte,        // a path holding a zero byte where a C string is wanted
};

const char* decodeStatusName(DecodeStatus status);
// The status the service answers a frame with when it failed to decode.
Status wireStatusFor(DecodeStatus status);

struct FrameHeader {
  uint32_t length = 0;  // type byte + payload
  FrameType type = FrameType::Error;
  uint32_t payloadBytes() const { return length - 1; }
};

// Checks the header at the start of `bytes`: the length against
// 1..maxFrameBytes (from 4 bytes on), then the type against the known ones.
// NeedMore while the bytes are too few to judge.
DecodeStatus decodeHeader(std::string_view bytes, uint32_t maxFrameBytes, FrameHeader& header);

struct FrameView {
  FrameType type = FrameType::Error;
  std::string_view payload;  // points into the bytes given to splitFrame
};

// Splits the first frame off `bytes`. NeedMore when the bytes end inside it;
// on Ok, `consumed` is the frame's size on the wire.
DecodeStatus splitFrame(std::string_view bytes, uint32_t maxFrameBytes, FrameView& frame,
                        size_t& consumed);

DecodeStatus decodeHello(std::string_view payload, Hello& out);
DecodeStatus decodeClientHello(std::string_view payload, ClientHello& out);
DecodeStatus decodeFind(std::string_view payload, FindRequest& out);
DecodeStatus decodeEmpty(std::string_view payload);  // STATUS_REQUEST, STOP_REQUEST
DecodeStatus decodeProgress(std::string_view payload, Progress& out);
// `final` tells RESULT (true) from RESULT_PART (false); paths are appended.
DecodeStatus decodeResult(std::string_view payload, bool final, ResultFrame& out);

// The same frame without a copy of each path: the paths are turned into C
// strings inside `payload` (a NUL goes over the first byte after each, which
// is the next path's length, read before) and their pointers appended to
// `paths`. payload must then stay where it is, unchanged. A path holding a
// zero byte is refused (ZeroByte). On a failure nothing is appended, and the
// payload's bytes may have changed.
struct ResultFrameInPlace {
  bool final = true;
  Status status = Status::Ok;
  int64_t total = 0;
};
DecodeStatus decodeResultInPlace(std::string& payload, bool final, ResultFrameInPlace& out,
                                 std::vector<const char*>& paths);
DecodeStatus decodeStatusReply(std::string_view payload, StatusReply& out);
DecodeStatus decodeStopReply(std::string_view payload, StopReply& out);
DecodeStatus decodeError(std::string_view payload, ErrorReply& out);

struct StatusRequest {};
struct StopRequest {};
using Message = std::variant<Hello, ClientHello, FindRequest, StatusRequest, StopRequest, Progress,
                             ResultFrame, StatusReply, StopReply, ErrorReply>;

// Decodes a payload by its frame type, whatever the direction.
DecodeStatus decodeMessage(const FrameView& frame, Message& out);

// Encoders. Texts longer than their limit are passed as they are (the receiver
// refuses them), except message texts, which are cut to kMaxMessageTextBytes.
// They throw std::length_error only for a frame that cannot be expressed at all
// (over 4 GiB).
void encodeHello(std::string& out, const Hello& hello);
void encodeClientHello(std::string& out, const ClientHello& hello);
void encodeFind(std::string& out, const FindRequest& request);
void encodeStatusRequest(std::string& out);
void encodeStopRequest(std::string& out);
void encodeProgress(std::string& out, const Progress& progress);
void encodeStatusReply(std::string& out, const StatusReply& reply);
void encodeStopReply(std::string& out, const StopReply& reply);
void encodeError(std::string& out, const ErrorReply& reply);
// One frame holding all paths of `result` (RESULT or RESULT_PART by `final`).
void encodeResult(std::string& out, const ResultFrame& result);

// Streams one page of results: paths are appended into a reused buffer, a full
// buffer goes to the sink as a RESULT_PART frame, and finish() sends the final
// RESULT. No allocation per path once the buffer has grown.
class ResultEncoder {
 public:
  using FrameSink = std::function<void(std::string_view frame)>;

  ResultEncoder(int64_t total, FrameSink sink, uint32_t maxFrameBytes = kMaxReplyFrameBytes);

  // Room for paths of `pathBytes` in all, so the frame grows once.
  void reserve(size_t paths, size_t pathBytes);
  // The path must not exceed kMaxResultPathBytes (std::length_error otherwise).
  void addPath(std::string_view path);
  void finish(Status status = Status::Ok);

 private:
  void startFrame();
  void closeFrame(FrameType type, Status status);

  int64_t total_;
  FrameSink sink_;
  uint32_t maxFrameBytes_;
  std::string frame_;
  uint32_t count_ = 0;
};

}  // namespace trovex::protocol
