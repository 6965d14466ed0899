// What a client may send, decoded as the service decodes it. Every frame that
// decodes must encode back to the same bytes (FIND, the empty requests), or
// to a greeting that decodes to the same fields (CLIENT_HELLO may carry fields
// of later versions), and every refusal must map to a wire status.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/frame_stream.h"
#include "protocol/codec.h"

using namespace trovex::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzing::kMaxStreamBytes) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const fuzzing::StreamFrame& frame : fuzzing::splitStream(bytes, kMaxRequestFrameBytes)) {
    std::string again;
    DecodeStatus st = DecodeStatus::Ok;
    switch (frame.type) {
      case FrameType::ClientHello: {
        ClientHello hello;
        st = decodeClientHello(frame.payload, hello);
        if (st != DecodeStatus::Ok) break;
        encodeClientHello(again, hello);
        ClientHello back;
        if (decodeClientHello(std::string_view(again).substr(kFrameHeaderBytes), back) != DecodeStatus::Ok ||
            back.version != hello.version)
          abort();
        // The known fields are the first bytes of the payload, whatever follows them.
        if (frame.payload.substr(0, 6) != std::string_view(again).substr(kFrameHeaderBytes)) abort();
        continue;
      }
      case FrameType::Find: {
        FindRequest request;
        st = decodeFind(frame.payload, request);
        if (st != DecodeStatus::Ok) break;
        if ((request.flags & ~kFindKnownFlags) != 0) abort();
        if (request.searchText.size() > kMaxSearchTextBytes || request.includeDir.size() > kMaxDirBytes ||
            request.excludeDir.size() > kMaxDirBytes)
          abort();
        if ((!request.includeDir.empty() && request.includeDir[0] != '/') ||
            (!request.excludeDir.empty() && request.excludeDir[0] != '/'))
          abort();
        encodeFind(again, request);
        break;
      }
      case FrameType::StatusRequest:
        st = decodeEmpty(frame.payload);
        if (st == DecodeStatus::Ok) encodeStatusRequest(again);
        break;
      case FrameType::StopRequest:
        st = decodeEmpty(frame.payload);
        if (st == DecodeStatus::Ok) encodeStopRequest(again);
        break;
      default:
        // A service frame from a client: the service refuses it by its type.
        if (isClientFrame(frame.type)) abort();
        continue;
    }
    if (st == DecodeStatus::Ok) {
      if (again != frame.wire) abort();
    } else if (wireStatusFor(st) == Status::Ok || st == DecodeStatus::NeedMore) {
      abort();
    }
  }
  return 0;
}
