/*
 * Turns protocol messages into bytes and back. A frame is a 4-byte little-endian length, a type
 * byte and a payload; the length counts the type byte but not itself. Incoming bytes go through
 * splitFrame, which cuts off one whole frame, and then decodeMessage, which picks the decoder for
 * its type; the decoders take fields off the front with a Reader. The encode functions append to
 * the caller's string and fill in the length once the payload is written. ResultEncoder instead
 * spreads a list of paths over as many frames as it needs and hands each to a sink.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace trovex::protocol {

const char* decodeStatusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::NeedMore: return "incomplete frame";
    case DecodeStatus::EmptyFrame: return "frame length 0";
    case DecodeStatus::FrameTooLarge: return "frame longer than the limit";
    case DecodeStatus::UnknownType: return "unknown frame type";
    case DecodeStatus::Truncated: return "field runs past the end of the frame";
    case DecodeStatus::TrailingBytes: return "trailing bytes after the last field";
    case DecodeStatus::FieldTooLarge: return "field longer than its limit";
    case DecodeStatus::BadMagic: return "bad magic";
    case DecodeStatus::BadFlags: return "unknown flag bits";
    case DecodeStatus::RelativeDir: return "directory is not absolute";
    case DecodeStatus::ZeroByte: return "path holds a zero byte";
  }
  return "unknown decode status";
}

Status wireStatusFor(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return Status::Ok;
    case DecodeStatus::FrameTooLarge:
    case DecodeStatus::FieldTooLarge: return Status::TooLarge;
    // Every other fault is the sender's malformed request as far as the wire is concerned; the
    // finer reason survives only in decodeStatusName.
    default: return Status::BadRequest;
  }
}

namespace {

bool isKnownType(uint8_t type) {
  auto t = static_cast<FrameType>(type);
  return isClientFrame(t) || isServiceFrame(t);
}

// Reads fields off the front of a payload; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool u16(uint16_t& v) { return fixed(v); }
  bool u32(uint32_t& v) { return fixed(v); }
  bool u64(uint64_t& v) { return fixed(v); }
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!fixed(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u = 0;
    if (!fixed(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  // The view points into the payload, so it lives no longer than those bytes. When too few are
  // left, nothing is consumed.
  bool raw(size_t n, std::string_view& v) {
    if (bytes_.size() < n) return false;
    v = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  // A text: its length is checked against the limit before anything is copied.
  DecodeStatus text(uint32_t limit, std::string& v) {
    uint32_t n = 0;
    if (!u32(n)) return DecodeStatus::Truncated;
    // Checked before the limit, so a length that breaks both rules is reported as Truncated, not
    // FieldTooLarge.
    if (n > bytes_.size()) return DecodeStatus::Truncated;
    if (n > limit) return DecodeStatus::FieldTooLarge;
    v.assign(bytes_.data(), n);
    bytes_.remove_prefix(n);
    return DecodeStatus::Ok;
  }
  size_t left() const { return bytes_.size(); }
  DecodeStatus end() const { return bytes_.empty() ? DecodeStatus::Ok : DecodeStatus::TrailingBytes; }

 private:
  // Puts the value together byte by byte, lowest first, so the host's byte order does not matter:
  // 34 12 read as 16 bits gives 0x1234. On failure neither v nor the position changes.
  template <typename T>
  bool fixed(T& v) {
    if (bytes_.size() < sizeof(T)) return false;
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      out |= static_cast<T>(static_cast<T>(static_cast<uint8_t>(bytes_[i])) << (8 * i));
    v = out;
    bytes_.remove_prefix(sizeof(T));
    return true;
  }

  std::string_view bytes_;
};

// Signed values are shifted as unsigned ones of the same width: an int32_t of -2 goes out as FE FF
// FF FF. The width on the wire is that of the argument's type, so changing the type of a message
// field changes the format.
template <typename T>
void putLe(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFFu));
}

// Overwrites bytes that are already there; at + sizeof(T) must not pass the end of out.
template <typename T>
void patchLe(std::string& out, size_t at, T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<char>((u >> (8 * i)) & 0xFFu);
}

void putText(std::string& out, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long for a frame");
  putLe(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Starts a frame: returns where its length goes, patched by endFrame().
size_t beginFrame(std::string& out, FrameType type) {
  // An offset and not a pointer, because later appends may move the string. Frames already in out
  // stay in front of it.
  size_t at = out.size();
  putLe(out, uint32_t{0});
  out.push_back(static_cast<char>(type));
  return at;
}

void endFrame(std::string& out, size_t at) {
  // Leaves out the length field itself: a frame without a payload is 5 bytes long and carries
  // length 1.
  size_t length = out.size() - at - 4;
  if (length > std::numeric_limits<uint32_t>::max()) {
    // Removes the unfinished frame, so that out ends with the last whole one.
    out.resize(at);
    throw std::length_error("frame too long");
  }
  patchLe(out, at, static_cast<uint32_t>(length));
}

// Cuts to the same limit that the decoders enforce, so a long message arrives shortened instead of
// being refused as FieldTooLarge. The limit counts bytes, not characters.
std::string_view cutMessage(std::string_view text) {
  return text.substr(0, std::min<size_t>(text.size(), kMaxMessageTextBytes));
}

// An empty directory passes; anything else must start with a slash.
DecodeStatus checkDir(const std::string& dir) {
  if (!dir.empty() && dir[0] != '/') return DecodeStatus::RelativeDir;
  return DecodeStatus::Ok;
}

}  // namespace

// Sets header only on Ok. Four zero bytes give EmptyFrame at once, while 05 00 00 00 alone, with a
// limit of 5 or more, gives NeedMore until the type byte arrives. An unknown type is refused
// before its payload has come in.
DecodeStatus decodeHeader(std::string_view bytes, uint32_t maxFrameBytes, FrameHeader& header) {
  // The length is judged as soon as its four bytes are there, so a zero or
  // absurd length is refused without waiting for more.
  Reader r(bytes);
  uint32_t length = 0;
  if (!r.u32(length)) return DecodeStatus::NeedMore;
  if (length == 0) return DecodeStatus::EmptyFrame;
  if (length > maxFrameBytes) return DecodeStatus::FrameTooLarge;
  std::string_view type;
  if (!r.raw(1, type)) return DecodeStatus::NeedMore;
  auto t = static_cast<uint8_t>(type[0]);
  if (!isKnownType(t)) return DecodeStatus::UnknownType;
  header.length = length;
  header.type = static_cast<FrameType>(t);
  return DecodeStatus::Ok;
}

// On Ok the caller drops `consumed` bytes and may call again for the next frame; on any other
// status frame and consumed are left as they were. The payload is a view into bytes, which must
// stay in place while the frame is used.
DecodeStatus splitFrame(std::string_view bytes, uint32_t maxFrameBytes, FrameView& frame,
                        size_t& consumed) {
  FrameHeader header;
  DecodeStatus st = decodeHeader(bytes, maxFrameBytes, header);
  if (st != DecodeStatus::Ok) return st;
  // A length of 9 makes 13 bytes in all. The length is widened before the addition, so where
  // size_t has 64 bits a length near the 32-bit maximum cannot wrap.
  size_t total = 4 + static_cast<size_t>(header.length);
  if (bytes.size() < total) return DecodeStatus::NeedMore;
  frame.type = header.type;
  frame.payload = bytes.substr(kFrameHeaderBytes, header.payloadBytes());
  consumed = total;
  return DecodeStatus::Ok;
}

DecodeStatus decodeHello(std::string_view payload, Hello& out) {
  Reader r(payload);
  std::string_view magic;
  if (!r.raw(4, magic)) return DecodeStatus::Truncated;
  if (std::memcmp(magic.data(), kMagic, 4) != 0) return DecodeStatus::BadMagic;
  // Decoded into a local first, so a truncated greeting leaves out untouched.
  Hello h;
  if (!r.u16(h.version) || !r.u16(h.oldestClientVersion)) return DecodeStatus::Truncated;
  out = h;  // later versions may append fields: the rest is skipped
  return DecodeStatus::Ok;
}

DecodeStatus decodeClientHello(std::string_view payload, ClientHello& out) {
  Reader r(payload);
  std::string_view magic;
  if (!r.raw(4, magic)) return DecodeStatus::Truncated;
  if (std::memcmp(magic.data(), kMagic, 4) != 0) return DecodeStatus::BadMagic;
  ClientHello h;
  if (!r.u16(h.version)) return DecodeStatus::Truncated;
  // As in decodeHello, there is no check for the end: bytes after the version are accepted and
  // ignored.
  out = h;
  return DecodeStatus::Ok;
}

// The fields are read in the order in which encodeFind writes them. startIndex and pageSize pass
// through as sent, negative values included; out is set only when every check has passed.
DecodeStatus decodeFind(std::string_view payload, FindRequest& out) {
  Reader r(payload);
  FindRequest f;
  if (!r.u64(f.sessionId) || !r.u32(f.flags) || !r.i32(f.startIndex) || !r.i32(f.pageSize))
    return DecodeStatus::Truncated;
  DecodeStatus st = r.text(kMaxSearchTextBytes, f.searchText);
  if (st == DecodeStatus::Ok) st = r.text(kMaxDirBytes, f.includeDir);
  if (st == DecodeStatus::Ok) st = r.text(kMaxDirBytes, f.excludeDir);
  if (st == DecodeStatus::Ok) st = r.end();
  // Structural faults first, so a frame is never called "bad flags" when it
  // is also cut short.
  if (st != DecodeStatus::Ok) return st;
  if ((f.flags & ~kFindKnownFlags) != 0) return DecodeStatus::BadFlags;
  if ((st = checkDir(f.includeDir)) != DecodeStatus::Ok) return st;
  if ((st = checkDir(f.excludeDir)) != DecodeStatus::Ok) return st;
  out = std::move(f);
  return DecodeStatus::Ok;
}

DecodeStatus decodeEmpty(std::string_view payload) {
  return payload.empty() ? DecodeStatus::Ok : DecodeStatus::TrailingBytes;
}

DecodeStatus decodeProgress(std::string_view payload, Progress& out) {
  Reader r(payload);
  Progress p;
  if (!r.u64(p.entriesScanned)) return DecodeStatus::Truncated;
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) return st;
  out = p;
  return DecodeStatus::Ok;
}

namespace {

// The head as it stands on the wire, 16 bytes: status stays a plain number until the whole frame
// has been accepted.
struct ResultHead {
  uint32_t status = 0;
  int64_t total = 0;
  uint32_t count = 0;
};

// Status, total and path count of a result frame.
DecodeStatus readResultHead(Reader& r, ResultHead& head) {
  // If 12 bytes follow the head, a count of 3 still passes, as three empty paths would fill them;
  // 4 is refused.
  if (!r.u32(head.status) || !r.i64(head.total) || !r.u32(head.count)) return DecodeStatus::Truncated;
  // Each path takes at least its 4-byte length: a count beyond that cannot be
  // true and must not drive an allocation.
  if (head.count > r.left() / 4) return DecodeStatus::Truncated;
  return DecodeStatus::Ok;
}

}  // namespace

// Appends to out.paths, so the parts of one result can be gathered in the same ResultFrame. On
// failure the paths of this frame are taken off again and the other fields keep their values; on
// success final, status and total come from this frame.
DecodeStatus decodeResult(std::string_view payload, bool final, ResultFrame& out) {
  Reader r(payload);
  ResultHead head;
  if (DecodeStatus st = readResultHead(r, head); st != DecodeStatus::Ok) return st;
  const uint32_t count = head.count;
  size_t first = out.paths.size();
  out.paths.reserve(first + count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string path;
    DecodeStatus st = r.text(kMaxResultPathBytes, path);
    if (st != DecodeStatus::Ok) {
      out.paths.resize(first);
      return st;
    }
    out.paths.push_back(std::move(path));
  }
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) {
    out.paths.resize(first);
    return st;
  }
  out.final = final;
  // A status number that the enum does not name is carried over as it is, not refused.
  out.status = static_cast<Status>(head.status);
  out.total = head.total;
  return DecodeStatus::Ok;
}

// Like decodeResult, but without copying: the pointers added to paths lead into payload, which
// must then be neither changed nor destroyed while they are in use. Payload grows by one byte, and
// its length fields are overwritten as the paths are terminated, so it cannot be decoded a second
// time, even after a failure.
DecodeStatus decodeResultInPlace(std::string& payload, bool final, ResultFrameInPlace& out,
                                 std::vector<const char*>& paths) {
  // Room for the last path's terminator, taken first: it may move the bytes.
  payload.push_back('\0');
  char* const base = payload.data();
  // The reader must not see the added byte, or r.end() would report it as trailing.
  Reader r(std::string_view(base, payload.size() - 1));
  ResultHead head;
  if (DecodeStatus st = readResultHead(r, head); st != DecodeStatus::Ok) return st;
  // Entries before this index belong to the caller and survive a failure.
  const size_t first = paths.size();
  auto fail = [&](DecodeStatus st) {
    paths.resize(first);
    return st;
  };
  paths.reserve(first + head.count);
  // Each path's NUL goes over the first byte after it: the next path's
  // length, so it is written only once that length has been read.
  char* unterminated = nullptr;
  for (uint32_t i = 0; i < head.count; ++i) {
    uint32_t n = 0;
    std::string_view text;
    if (!r.u32(n) || n > r.left()) return fail(DecodeStatus::Truncated);
    if (n > kMaxResultPathBytes) return fail(DecodeStatus::FieldTooLarge);
    // For the paths "/a" and "/b" the bytes are 02 00 00 00 / a 02 00 00 00 / b. The NUL after
    // "/a" replaces the second 02, which n already holds.
    if (unterminated != nullptr) *unterminated = '\0';
    r.raw(n, text);
    // The caller gets only a pointer, so a zero inside the path would silently shorten it.
    if (std::memchr(text.data(), 0, text.size()) != nullptr) return fail(DecodeStatus::ZeroByte);
    paths.push_back(text.data());
    // The same address as text.data() + n, but reached through base, which allows writing.
    unterminated = base + (text.data() - base) + n;
  }
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) return fail(st);
  // Nothing follows the last path, so its NUL lands on the byte added at the start.
  if (unterminated != nullptr) *unterminated = '\0';
  out.final = final;
  out.status = static_cast<Status>(head.status);
  out.total = head.total;
  return DecodeStatus::Ok;
}

DecodeStatus decodeStatusReply(std::string_view payload, StatusReply& out) {
  Reader r(payload);
  uint32_t status = 0;
  StatusReply s;
  if (!r.u32(status)) return DecodeStatus::Truncated;
  if (DecodeStatus st = r.text(kMaxMessageTextBytes, s.text); st != DecodeStatus::Ok) return st;
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) return st;
  s.status = static_cast<Status>(status);
  out = std::move(s);
  return DecodeStatus::Ok;
}

DecodeStatus decodeStopReply(std::string_view payload, StopReply& out) {
  Reader r(payload);
  uint32_t status = 0;
  if (!r.u32(status)) return DecodeStatus::Truncated;
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) return st;
  // Written only after the end check, so out needs no local copy to stay unchanged on failure.
  out.status = static_cast<Status>(status);
  return DecodeStatus::Ok;
}

DecodeStatus decodeError(std::string_view payload, ErrorReply& out) {
  Reader r(payload);
  uint32_t status = 0;
  ErrorReply e;
  if (!r.u32(status)) return DecodeStatus::Truncated;
  if (DecodeStatus st = r.text(kMaxMessageTextBytes, e.text); st != DecodeStatus::Ok) return st;
  if (DecodeStatus st = r.end(); st != DecodeStatus::Ok) return st;
  e.status = static_cast<Status>(status);
  out = std::move(e);
  return DecodeStatus::Ok;
}

namespace {
// Decodes into a fresh value and moves it into out only on Ok, so a failed decode leaves the
// previous message there. Because of the fresh value, a result message holds the paths of its own
// frame alone.
template <typename T, typename Decode>
DecodeStatus decodeInto(Message& out, Decode decode) {
  T value;
  DecodeStatus st = decode(value);
  if (st == DecodeStatus::Ok) out = std::move(value);
  return st;
}
}  // namespace

DecodeStatus decodeMessage(const FrameView& frame, Message& out) {
  std::string_view p = frame.payload;
  switch (frame.type) {
    case FrameType::Hello:
      return decodeInto<Hello>(out, [&](Hello& v) { return decodeHello(p, v); });
    case FrameType::ClientHello:
      return decodeInto<ClientHello>(out, [&](ClientHello& v) { return decodeClientHello(p, v); });
    case FrameType::Find:
      return decodeInto<FindRequest>(out, [&](FindRequest& v) { return decodeFind(p, v); });
    case FrameType::StatusRequest:
      return decodeInto<StatusRequest>(out, [&](StatusRequest&) { return decodeEmpty(p); });
    case FrameType::StopRequest:
      return decodeInto<StopRequest>(out, [&](StopRequest&) { return decodeEmpty(p); });
    case FrameType::Progress:
      return decodeInto<Progress>(out, [&](Progress& v) { return decodeProgress(p, v); });
    case FrameType::ResultPart:
    case FrameType::Result: {
      // Both types share one layout; only the type byte tells the last frame from a part.
      bool final = frame.type == FrameType::Result;
      return decodeInto<ResultFrame>(out, [&](ResultFrame& v) { return decodeResult(p, final, v); });
    }
    case FrameType::StatusReply:
      return decodeInto<StatusReply>(out, [&](StatusReply& v) { return decodeStatusReply(p, v); });
    case FrameType::StopReply:
      return decodeInto<StopReply>(out, [&](StopReply& v) { return decodeStopReply(p, v); });
    case FrameType::Error:
      return decodeInto<ErrorReply>(out, [&](ErrorReply& v) { return decodeError(p, v); });
  }
  // Types that splitFrame does not know never come out of it; this answers a FrameView filled in
  // some other way.
  return DecodeStatus::UnknownType;
}

void encodeHello(std::string& out, const Hello& hello) {
  size_t at = beginFrame(out, FrameType::Hello);
  out.append(kMagic, 4);
  putLe(out, hello.version);
  putLe(out, hello.oldestClientVersion);
  endFrame(out, at);
}

void encodeClientHello(std::string& out, const ClientHello& hello) {
  size_t at = beginFrame(out, FrameType::ClientHello);
  out.append(kMagic, 4);
  putLe(out, hello.version);
  endFrame(out, at);
}

// The order of these calls is the wire format and must stay in step with decodeFind. The text
// limits are not applied here: a text over its limit is encoded and then refused by the decoder.
void encodeFind(std::string& out, const FindRequest& request) {
  size_t at = beginFrame(out, FrameType::Find);
  putLe(out, request.sessionId);
  putLe(out, request.flags);
  putLe(out, request.startIndex);
  putLe(out, request.pageSize);
  putText(out, request.searchText);
  putText(out, request.includeDir);
  putText(out, request.excludeDir);
  endFrame(out, at);
}

// The inner call runs first and writes the length field and type; endFrame then patches the length
// to 1.
void encodeStatusRequest(std::string& out) { endFrame(out, beginFrame(out, FrameType::StatusRequest)); }

void encodeStopRequest(std::string& out) { endFrame(out, beginFrame(out, FrameType::StopRequest)); }

void encodeProgress(std::string& out, const Progress& progress) {
  size_t at = beginFrame(out, FrameType::Progress);
  putLe(out, progress.entriesScanned);
  endFrame(out, at);
}

void encodeStatusReply(std::string& out, const StatusReply& reply) {
  size_t at = beginFrame(out, FrameType::StatusReply);
  putLe(out, static_cast<uint32_t>(reply.status));
  putText(out, cutMessage(reply.text));
  endFrame(out, at);
}

void encodeStopReply(std::string& out, const StopReply& reply) {
  size_t at = beginFrame(out, FrameType::StopReply);
  putLe(out, static_cast<uint32_t>(reply.status));
  endFrame(out, at);
}

void encodeError(std::string& out, const ErrorReply& reply) {
  size_t at = beginFrame(out, FrameType::Error);
  putLe(out, static_cast<uint32_t>(reply.status));
  putText(out, cutMessage(reply.text));
  endFrame(out, at);
}

// Writes all paths into one frame, however large it gets; ResultEncoder is the one that splits.
void encodeResult(std::string& out, const ResultFrame& result) {
  size_t at = beginFrame(out, result.final ? FrameType::Result : FrameType::ResultPart);
  putLe(out, static_cast<uint32_t>(result.status));
  putLe(out, result.total);
  putLe(out, static_cast<uint32_t>(result.paths.size()));
  for (const std::string& p : result.paths) putText(out, p);
  endFrame(out, at);
}

namespace {
// length + type + status + total + count
constexpr size_t kResultHeaderBytes = 4 + 1 + 4 + 8 + 4;
// The count takes the last 4 of the 21 header bytes, at offset 17.
constexpr size_t kCountOffset = 4 + 1 + 4 + 8;
}  // namespace

ResultEncoder::ResultEncoder(int64_t total, FrameSink sink, uint32_t maxFrameBytes)
    : total_(total), sink_(std::move(sink)) {
  // Any frame must hold at least one path of the largest size allowed.
  constexpr size_t kMinFrame = kResultHeaderBytes - 4 + 4 + kMaxResultPathBytes;
  // A smaller maximum is raised to this: 17 bytes for type, status, total and count, 4 for a
  // path's length, and the longest path. This is why addPath can put the first path into a frame
  // without checking the size.
  maxFrameBytes_ = static_cast<uint32_t>(std::max<size_t>(maxFrameBytes, kMinFrame));
  startFrame();
}

// Leaves the header as zero bytes to be filled by closeFrame, since the type, the status and the
// count are known only when the frame ends.
void ResultEncoder::startFrame() {
  frame_.clear();
  count_ = 0;
  frame_.resize(kResultHeaderBytes);
}

// The offsets follow the header layout: length at 0, type at 4, status at 5, total at 9, count at
// 17. Each frame carries the same total, the one given to the constructor. frame_ is refilled
// after the sink returns, so a sink that needs the bytes later must copy them.
void ResultEncoder::closeFrame(FrameType type, Status status) {
  patchLe(frame_, 0, static_cast<uint32_t>(frame_.size() - 4));
  frame_[4] = static_cast<char>(type);
  patchLe(frame_, 5, static_cast<uint32_t>(status));
  patchLe(frame_, 9, total_);
  patchLe(frame_, kCountOffset, count_);
  sink_(frame_);
}

// Optional, and only saves reallocations: 10 paths of 200 bytes together ask for 21 + 40 + 200 =
// 261. One full frame is the most it asks for, with 4 bytes added because the limit does not count
// the length field.
void ResultEncoder::reserve(size_t paths, size_t pathBytes) {
  frame_.reserve(std::min<size_t>(kResultHeaderBytes + 4 * paths + pathBytes, size_t{maxFrameBytes_} + 4));
}

void ResultEncoder::addPath(std::string_view path) {
  if (path.size() > kMaxResultPathBytes) throw std::length_error("result path over the limit");
  size_t need = 4 + path.size();
  // A frame may reach the limit exactly. With maxFrameBytes_ at 100000 and frame_ at 99000 bytes,
  // a path of 1000 bytes still fits, as 98996 + 1004 = 100000; one of 1001 starts a new frame.
  if (count_ > 0 && frame_.size() - 4 + need > maxFrameBytes_) {
    // The outcome is not known yet, so a part says Ok; the real status comes with finish().
    closeFrame(FrameType::ResultPart, Status::Ok);
    startFrame();
  }
  putLe(frame_, static_cast<uint32_t>(path.size()));
  frame_.append(path);
  ++count_;
}

// Sends the last frame even when it holds no path, so the receiver gets a Result with the status
// in any case. The encoder is then empty again, with the same total.
void ResultEncoder::finish(Status status) {
  closeFrame(FrameType::Result, status);
  startFrame();
}

}  // namespace trovex::protocol
