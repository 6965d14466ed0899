#include "protocol/messages.h"

namespace trovex::protocol {

bool isClientFrame(FrameType type) {
  switch (type) {
    case FrameType::ClientHello:
    case FrameType::Find:
    case FrameType::StatusRequest:
    case FrameType::StopRequest:
      return true;
    default:
      return false;
  }
}

bool isServiceFrame(FrameType type) {
  switch (type) {
    case FrameType::Hello:
    case FrameType::Progress:
    case FrameType::ResultPart:
    case FrameType::Result:
    case FrameType::StatusReply:
    case FrameType::StopReply:
    case FrameType::Error:
      return true;
    default:
      return false;
  }
}

const char* statusName(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::BadRequest: return "bad_request";
    case Status::TooLarge: return "too_large";
    case Status::UnsupportedVersion: return "unsupported_version";
    case Status::Busy: return "busy";
    case Status::ShuttingDown: return "shutting_down";
    case Status::InternalError: return "internal_error";
    case Status::BadSearch: return "bad_search";
  }
  return "unknown";
}

}  // namespace trovex::protocol
