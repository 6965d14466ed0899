// The frames trovex and its clients exchange over the per-user socket,
// protocol version 1. docs/protocol.md holds the same contract as a grammar.
//
// Frame: length:u32 type:u8 payload, little-endian; length = 1 + payload
// bytes. A text is n:u32 followed by n bytes. Payloads, field by field:
//
//   HELLO        0x01  magic "TRVX", version:u16, oldest_client:u16   (service)
//   CLIENT_HELLO 0x02  magic "TRVX", version:u16                      (client)
//   FIND         0x10  session:u64 flags:u32 start:i32 page_size:i32
//                      search_text:text include_dir:text exclude_dir:text
//   STATUS_REQ.  0x11  (empty)
//   STOP_REQ.    0x12  (empty)
//   PROGRESS     0x20  entries_scanned:u64
//   RESULT_PART  0x21  status:u32 total:i64 count:u32 path:text{count}
//   RESULT       0x22  status:u32 total:i64 count:u32 path:text{count}
//   STATUS_REPLY 0x23  status:u32 text
//   STOP_REPLY   0x24  status:u32
//   ERROR        0x2F  status:u32 text
//
// HELLO and CLIENT_HELLO may grow fields in later versions (trailing bytes are
// skipped); every other payload must be exactly as long as its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trovex::protocol {

inline constexpr uint16_t kProtocolVersion = 1;
// The oldest client dialect this build still serves.
inline constexpr uint16_t kOldestClientVersion = 1;
// The oldest service a client of this build can talk to.
inline constexpr uint16_t kOldestServiceVersion = 1;
inline constexpr char kMagic[4] = {'T', 'R', 'V', 'X'};

// Hard limits; a receiver checks each before it allocates or reads further.
inline constexpr size_t kFrameHeaderBytes = 5;                  // length + type
inline constexpr uint32_t kMaxRequestFrameBytes = 4u << 20;     // client -> service
inline constexpr uint32_t kMaxReplyFrameBytes = 16u << 20;      // service -> client
// Well above the longest text one command-line argument can carry (128 KiB on
// Linux), so a text the tool was given is searched for, never refused.
inline constexpr uint32_t kMaxSearchTextBytes = 1u << 20;
inline constexpr uint32_t kMaxResultPathBytes = 64u << 10;
// A folder to search in or leave out may be as long as any path returned.
inline constexpr uint32_t kMaxDirBytes = kMaxResultPathBytes;
inline constexpr uint32_t kMaxMessageTextBytes = 64u << 10;

enum class FrameType : uint8_t {
  Hello = 0x01,
  ClientHello = 0x02,
  Find = 0x10,
  StatusRequest = 0x11,
  StopRequest = 0x12,
  Progress = 0x20,
  ResultPart = 0x21,
  Result = 0x22,
  StatusReply = 0x23,
  StopReply = 0x24,
  Error = 0x2F,
};

// Frames a client may send; the service refuses every other type.
bool isClientFrame(FrameType type);
// Frames the service may send; a client refuses every other type.
bool isServiceFrame(FrameType type);

enum class Status : uint32_t {
  Ok = 0,
  BadRequest = 1,
  TooLarge = 2,
  UnsupportedVersion = 3,
  Busy = 4,
  ShuttingDown = 5,
  InternalError = 6,
  BadSearch = 7,  // FIND: the search text cannot be run; the text says why
};

const char* statusName(Status status);

// FIND flag bits; any other bit set is a bad request.
inline constexpr uint32_t kFindMatchAny = 1u << 0;
inline constexpr uint32_t kFindWholeWord = 1u << 1;
inline constexpr uint32_t kFindCaseSensitive = 1u << 2;
inline constexpr uint32_t kFindReturnDirs = 1u << 3;
inline constexpr uint32_t kFindReturnFiles = 1u << 4;
inline constexpr uint32_t kFindKnownFlags = 0x1Fu;

struct Hello {
  uint16_t version = kProtocolVersion;
  uint16_t oldestClientVersion = kOldestClientVersion;
};

struct ClientHello {
  uint16_t version = kProtocolVersion;
};

struct FindRequest {
  uint64_t sessionId = 0;
  uint32_t flags = kFindReturnFiles;
  int32_t startIndex = 0;
  int32_t pageSize = 0;
  std::string searchText;
  std::string includeDir;  // absolute or empty
  std::string excludeDir;  // absolute or empty
};

struct Progress {
  uint64_t entriesScanned = 0;
};

// One RESULT or RESULT_PART frame decoded; a page is the paths of its parts
// followed by those of its final RESULT.
struct ResultFrame {
  bool final = true;
  Status status = Status::Ok;
  int64_t total = 0;
  std::vector<std::string> paths;
};

struct StatusReply {
  Status status = Status::Ok;
  std::string text;
};

struct StopReply {
  Status status = Status::Ok;
};

struct ErrorReply {
  Status status = Status::InternalError;
  std::string text;
};

}  // namespace trovex::protocol
