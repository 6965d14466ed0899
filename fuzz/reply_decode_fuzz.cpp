// What a service may send, decoded as the client library decodes it. Every
// frame that decodes encodes back to the same bytes (HELLO: the same known
// fields), and the paths of RESULT_PART and RESULT frames gathered into one
// page, as the library gathers them, are those of the frames one by one.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz/frame_stream.h"
#include "protocol/codec.h"

using namespace trovex::protocol;

namespace {

template <typename T>
void checkRoundTrip(const fuzzing::StreamFrame& frame, const T& value, void (*encode)(std::string&, const T&)) {
  std::string again;
  encode(again, value);
  if (again != frame.wire) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzing::kMaxStreamBytes) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ResultFrame page;
  size_t pagePaths = 0;
  for (const fuzzing::StreamFrame& frame : fuzzing::splitStream(bytes, kMaxReplyFrameBytes)) {
    Message message;
    DecodeStatus st = decodeMessage(FrameView{frame.type, frame.payload}, message);
    if (st == DecodeStatus::NeedMore) abort();
    if (st != DecodeStatus::Ok) continue;
    switch (frame.type) {
      case FrameType::Hello: {
        std::string again;
        encodeHello(again, std::get<Hello>(message));
        if (frame.payload.substr(0, 8) != std::string_view(again).substr(kFrameHeaderBytes)) abort();
        break;
      }
      case FrameType::Progress: checkRoundTrip(frame, std::get<Progress>(message), encodeProgress); break;
      case FrameType::StatusReply: checkRoundTrip(frame, std::get<StatusReply>(message), encodeStatusReply); break;
      case FrameType::StopReply: checkRoundTrip(frame, std::get<StopReply>(message), encodeStopReply); break;
      case FrameType::Error: checkRoundTrip(frame, std::get<ErrorReply>(message), encodeError); break;
      case FrameType::ResultPart:
      case FrameType::Result: {
        const ResultFrame& one = std::get<ResultFrame>(message);
        if (one.final != (frame.type == FrameType::Result)) abort();
        for (const std::string& path : one.paths)
          if (path.size() > kMaxResultPathBytes) abort();
        checkRoundTrip(frame, one, encodeResult);
        // Gathered into the page: appended, or nothing at all on failure.
        if (decodeResult(frame.payload, one.final, page) != DecodeStatus::Ok) abort();
        if (page.paths.size() != pagePaths + one.paths.size() || page.total != one.total) abort();
        for (size_t i = 0; i < one.paths.size(); ++i)
          if (page.paths[pagePaths + i] != one.paths[i]) abort();
        pagePaths = page.paths.size();
        break;
      }
      default:
        // A client frame from a service: the library refuses it by its type.
        if (isServiceFrame(frame.type)) abort();
        break;
    }
  }
  // The whole input taken as one result payload: on failure the page keeps
  // exactly what it had, on success it grows by the frame's paths.
  std::vector<std::string> before = page.paths;
  ResultFrame alone;
  DecodeStatus copied = decodeResult(bytes, true, alone);
  if (decodeResult(bytes, true, page) != DecodeStatus::Ok) {
    if (page.paths != before) abort();
  } else if (page.paths.size() < before.size() ||
             !std::equal(before.begin(), before.end(), page.paths.begin())) {
    abort();
  }
  // Decoding in place agrees with copying, except that it refuses a zero
  // byte inside a path; on failure it appends nothing.
  std::string inPlace(bytes);
  ResultFrameInPlace head;
  std::vector<const char*> cpaths;
  DecodeStatus st = decodeResultInPlace(inPlace, true, head, cpaths);
  if (st == DecodeStatus::Ok) {
    if (copied != DecodeStatus::Ok || cpaths.size() != alone.paths.size()) abort();
    for (size_t i = 0; i < cpaths.size(); ++i)
      if (alone.paths[i] != cpaths[i]) abort();
  } else if (!cpaths.empty() || (copied == DecodeStatus::Ok && st != DecodeStatus::ZeroByte)) {
    abort();
  }
  return 0;
}
