/*
 * Checks the frame codec byte by byte: what the encoders write, what the decoders accept, and
 * which status each kind of damaged input gets. Most inputs go first through splitFrame, which
 * cuts one frame off a stream and says how many bytes it used, and then through decodeMessage or a
 * decoder for one type. The two tables build their frames by hand with le32, text and frame, so a
 * mistake shared by encoder and decoder cannot hide in them. The ResultEncoder tests hand emitted
 * frames to a Sink, which decodes each one in two ways and keeps it for comparison.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace trovex::protocol {
namespace {

// Little builders for hand-made frames, independent of the encoders.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Puts the lowest byte first whatever the host's own byte order: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// The first cast drops the high 32 bits, so the low half goes out first and the eight bytes form
// one little-endian number.
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// A text is its byte count followed by its bytes, with no terminator, so an empty text still takes
// four bytes.
std::string text(std::string_view t) { return le32(static_cast<uint32_t>(t.size())) + std::string(t); }
// The length counts the type byte and the payload but not itself: an empty payload gives length 1
// and five bytes in all.
std::string frame(uint8_t type, std::string_view payload) {
  return le32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + std::string(payload);
}
// The fixed part is 8 + 4 + 4 + 4 = 20 bytes and the three texts follow it; the cut rows in
// PayloadTable depend on that number.
std::string findPayload(uint32_t flags, std::string_view search, std::string_view inc, std::string_view exc) {
  return le64(42) + le32(flags) + le32(5) + le32(10) + text(search) + text(inc) + text(exc);
}

TEST(Codec, FindRoundTrip) {
  FindRequest f;
  f.sessionId = 0x0123456789ABCDEFull;
  f.flags = kFindMatchAny | kFindCaseSensitive | kFindReturnDirs;
  // A negative index has to keep its sign through the 32-bit wire field.
  f.startIndex = -7;
  f.pageSize = 2147483647;
  // The explicit size keeps all six bytes; without it the string would end at the zero byte, after
  // three. Search text is thus shown to be raw bytes that need not be valid UTF-8.
  f.searchText = std::string("a b\0c\xff", 6);
  f.includeDir = "/home/u";
  f.excludeDir = "";
  std::string wire;
  encodeFind(wire, f);

  FrameView view;
  size_t used = 0;
  ASSERT_EQ(splitFrame(wire, kMaxRequestFrameBytes, view, used), DecodeStatus::Ok);
  // The used count includes the four length bytes, so a caller can drop exactly this many to reach
  // the next frame.
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(view.type, FrameType::Find);
  FindRequest back;
  ASSERT_EQ(decodeFind(view.payload, back), DecodeStatus::Ok);
  EXPECT_EQ(back.sessionId, f.sessionId);
  EXPECT_EQ(back.flags, f.flags);
  EXPECT_EQ(back.startIndex, -7);
  EXPECT_EQ(back.pageSize, 2147483647);
  EXPECT_EQ(back.searchText, f.searchText);
  EXPECT_EQ(back.includeDir, "/home/u");
  EXPECT_EQ(back.excludeDir, "");
}

// Compares against literal bytes, because a round trip would still pass if encoder and decoder
// changed their layout together.
TEST(Codec, WireLayoutIsLittleEndianAsDocumented) {
  std::string wire;
  encodeHello(wire, Hello{0x0102, 0x0001});
  // Length 9 is the type byte, four magic bytes and two 16-bit fields; with the four length bytes
  // that makes 13. The value 0x0102 shows the byte order, as it must appear as 02 01.
  EXPECT_EQ(wire, std::string("\x09\x00\x00\x00\x01TRVX\x02\x01\x01\x00", 13));
  wire.clear();
  encodeStopRequest(wire);
  EXPECT_EQ(wire, std::string("\x01\x00\x00\x00\x12", 5));
}

// The encoders append to the string they get, so six frames stand back to back and have to be
// separated again by their lengths alone.
TEST(Codec, RepliesRoundTrip) {
  std::string wire;
  encodeHello(wire, Hello{});
  // Larger than 32 bits can hold, so a count cut to its low half would show.
  encodeProgress(wire, Progress{123456789012ull});
  encodeResult(wire, ResultFrame{true, Status::Ok, 3, {"/a", "", "/c/d"}});
  encodeStatusReply(wire, StatusReply{Status::Ok, "entries: 3\n"});
  encodeStopReply(wire, StopReply{Status::ShuttingDown});
  encodeError(wire, ErrorReply{Status::TooLarge, "search text too long"});

  std::vector<Message> got;
  std::string_view rest = wire;
  while (!rest.empty()) {
    FrameView view;
    size_t used = 0;
    // A failed ASSERT leaves the test, which also keeps the loop from spinning on a frame that
    // cannot be split.
    ASSERT_EQ(splitFrame(rest, kMaxReplyFrameBytes, view, used), DecodeStatus::Ok);
    Message m;
    ASSERT_EQ(decodeMessage(view, m), DecodeStatus::Ok);
    got.push_back(std::move(m));
    rest.remove_prefix(used);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::get<Hello>(got[0]).version, kProtocolVersion);
  EXPECT_EQ(std::get<Progress>(got[1]).entriesScanned, 123456789012ull);
  const auto& r = std::get<ResultFrame>(got[2]);
  EXPECT_TRUE(r.final);
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/a", "", "/c/d"}));
  EXPECT_EQ(std::get<StatusReply>(got[3]).text, "entries: 3\n");
  EXPECT_EQ(std::get<StopReply>(got[4]).status, Status::ShuttingDown);
  EXPECT_EQ(std::get<ErrorReply>(got[5]).status, Status::TooLarge);
  EXPECT_EQ(std::get<ErrorReply>(got[5]).text, "search text too long");
}

// The decoder refuses a text over this limit with FieldTooLarge, as PayloadTable shows. The
// encoder therefore has to shorten it, or an overlong error message would cost the client the
// whole error reply.
TEST(Codec, MessageTextIsCutToItsLimit) {
  std::string wire;
  encodeError(wire, ErrorReply{Status::InternalError, std::string(kMaxMessageTextBytes + 10, 'x')});
  FrameView view;
  size_t used = 0;
  ASSERT_EQ(splitFrame(wire, kMaxReplyFrameBytes, view, used), DecodeStatus::Ok);
  ErrorReply e;
  ASSERT_EQ(decodeError(view.payload, e), DecodeStatus::Ok);
  EXPECT_EQ(e.text.size(), kMaxMessageTextBytes);
}

// The limit is compared with the length field, which leaves out its own four bytes.
struct SplitRow {
  const char* name;
  std::string bytes;
  uint32_t limit;
  DecodeStatus expected;
};

TEST(Codec, SplitFrameTable) {
  const std::string status = frame(0x11, "");
  // A length is judged as soon as its four bytes are there: 0 and 0xFFFFFFFF are refused at once,
  // while three bytes only ask for more. A length equal to the limit is allowed and waits for its
  // payload; one more is refused. In "half a payload", four of the ten announced bytes have come.
  const std::vector<SplitRow> rows = {
      {"empty input", "", kMaxRequestFrameBytes, DecodeStatus::NeedMore},
      {"three length bytes", std::string("\x01\x00\x00", 3), kMaxRequestFrameBytes, DecodeStatus::NeedMore},
      {"zero length caught from 4 bytes", le32(0), kMaxRequestFrameBytes, DecodeStatus::EmptyFrame},
      {"absurd length caught from 4 bytes", le32(0xFFFFFFFFu), kMaxRequestFrameBytes, DecodeStatus::FrameTooLarge},
      {"one over the request limit", le32(kMaxRequestFrameBytes + 1) + "\x10", kMaxRequestFrameBytes,
       DecodeStatus::FrameTooLarge},
      {"exactly the limit, payload still missing", le32(kMaxRequestFrameBytes) + "\x10", kMaxRequestFrameBytes,
       DecodeStatus::NeedMore},
      {"unknown type", frame(0x7E, ""), kMaxRequestFrameBytes, DecodeStatus::UnknownType},
      {"type 0", frame(0x00, ""), kMaxRequestFrameBytes, DecodeStatus::UnknownType},
      {"half a payload", le32(10) + "\x10" + "abc", kMaxRequestFrameBytes, DecodeStatus::NeedMore},
      {"whole frame", status, kMaxRequestFrameBytes, DecodeStatus::Ok},
      {"frame followed by more", status + "junk", kMaxRequestFrameBytes, DecodeStatus::Ok},
  };
  for (const auto& row : rows) {
    FrameView view;
    size_t used = 0;
    EXPECT_EQ(splitFrame(row.bytes, row.limit, view, used), row.expected) << row.name;
    if (row.expected == DecodeStatus::Ok) {
      // Both Ok rows start with the same five-byte status frame, so used is 5 even where "junk"
      // makes the input nine bytes long. A new Ok row with another frame would need its own
      // expected size.
      EXPECT_EQ(used, status.size()) << row.name;
    }
  }
}

// The type is a raw byte, so a row does not rely on the encoders or the enum for it. The expected
// status is that of decodeMessage, since the split has to succeed for each row.
struct PayloadRow {
  const char* name;
  uint8_t type;
  std::string payload;
  DecodeStatus expected;
};

TEST(Codec, PayloadTable) {
  // Eight bytes, so the row cut to seven lacks one byte of the last field. Extra bytes after a
  // hello are accepted to leave room for later fields, whereas the other frames tried with extra
  // bytes answer TrailingBytes.
  const std::string hello = std::string("TRVX") + std::string("\x01\x00\x01\x00", 4);
  // 41 bytes: 20 fixed, then 4 + 3, 4 + 2 and 4 + 4 for the texts. Cutting 8 removes the last text
  // together with its length, and cutting 1 leaves that text one byte short.
  const std::string okFind = findPayload(kFindReturnFiles, "x y", "/a", "/a/b");
  // Status, total and count take 16 bytes, then comes one path. The same payload is used under
  // types 0x21 and 0x22, because only the type says whether a result frame is the final one.
  const std::string result1 = le32(0) + le64(1) + le32(1) + text("/p");
  // A length that runs past the payload is Truncated even when it is also over the field's limit.
  // The 0xFFFFFFFF row matters for overflow: its text would start at offset 24, and a 32-bit sum
  // of the two would wrap to 23 and seem to fit. Result counts must match the paths exactly: with
  // one path present, a count of 2 is Truncated and a count of 0 leaves TrailingBytes. An empty
  // directory is accepted; a non-empty one has to start with a slash.
  const std::vector<PayloadRow> rows = {
      {"hello", 0x01, hello, DecodeStatus::Ok},
      {"hello with fields of a later version", 0x01, hello + "more", DecodeStatus::Ok},
      {"hello bad magic", 0x01, "TRVY" + hello.substr(4), DecodeStatus::BadMagic},
      {"hello cut", 0x01, hello.substr(0, 7), DecodeStatus::Truncated},
      {"hello only magic prefix", 0x01, "TR", DecodeStatus::Truncated},
      {"client hello", 0x02, std::string("TRVX\x01\x00", 6), DecodeStatus::Ok},
      {"client hello bad magic", 0x02, std::string("XXXX\x01\x00", 6), DecodeStatus::BadMagic},
      {"find", 0x10, okFind, DecodeStatus::Ok},
      {"find all flags", 0x10, findPayload(kFindKnownFlags, "", "", ""), DecodeStatus::Ok},
      {"find unknown flag", 0x10, findPayload(0x20, "x", "", ""), DecodeStatus::BadFlags},
      {"find cut in fixed part", 0x10, okFind.substr(0, 19), DecodeStatus::Truncated},
      {"find cut inside a text", 0x10, okFind.substr(0, okFind.size() - 1), DecodeStatus::Truncated},
      {"find without last text", 0x10, okFind.substr(0, okFind.size() - 8), DecodeStatus::Truncated},
      {"find trailing byte", 0x10, okFind + "z", DecodeStatus::TrailingBytes},
      {"find text length past end", 0x10, le64(1) + le32(16) + le32(0) + le32(1) + le32(1000) + "ab",
       DecodeStatus::Truncated},
      {"find text length 0xFFFFFFFF", 0x10, le64(1) + le32(16) + le32(0) + le32(1) + le32(0xFFFFFFFFu),
       DecodeStatus::Truncated},
      {"find search text over its limit", 0x10,
       findPayload(kFindReturnFiles, std::string(kMaxSearchTextBytes + 1, 'a'), "", ""),
       DecodeStatus::FieldTooLarge},
      {"find search text at its limit", 0x10,
       findPayload(kFindReturnFiles, std::string(kMaxSearchTextBytes, 'a'), "", ""), DecodeStatus::Ok},
      {"find dirs as long as the longest path", 0x10,
       findPayload(kFindReturnFiles, "x", "/" + std::string(kMaxResultPathBytes - 1, 'd'),
                   "/" + std::string(kMaxResultPathBytes - 1, 'e')),
       DecodeStatus::Ok},
      {"find include dir over its limit", 0x10,
       findPayload(kFindReturnFiles, "x", "/" + std::string(kMaxDirBytes, 'd'), ""), DecodeStatus::FieldTooLarge},
      {"find relative include dir", 0x10, findPayload(kFindReturnFiles, "x", "a/b", ""), DecodeStatus::RelativeDir},
      {"find relative exclude dir", 0x10, findPayload(kFindReturnFiles, "x", "", "b"), DecodeStatus::RelativeDir},
      {"status request", 0x11, "", DecodeStatus::Ok},
      {"status request with payload", 0x11, "x", DecodeStatus::TrailingBytes},
      {"stop request with payload", 0x12, "xy", DecodeStatus::TrailingBytes},
      {"progress", 0x20, le64(5), DecodeStatus::Ok},
      {"progress short", 0x20, "1234567", DecodeStatus::Truncated},
      {"progress long", 0x20, le64(5) + "!", DecodeStatus::TrailingBytes},
      {"result", 0x22, result1, DecodeStatus::Ok},
      {"result part", 0x21, result1, DecodeStatus::Ok},
      {"result count beyond payload", 0x22, le32(0) + le64(1) + le32(0x40000000u) + text("/p"),
       DecodeStatus::Truncated},
      {"result count one too many", 0x22, le32(0) + le64(2) + le32(2) + text("/p"), DecodeStatus::Truncated},
      {"result count one too few", 0x22, le32(0) + le64(2) + le32(0) + text("/p"), DecodeStatus::TrailingBytes},
      {"result path over its limit", 0x22,
       le32(0) + le64(1) + le32(1) + text(std::string(kMaxResultPathBytes + 1, 'p')), DecodeStatus::FieldTooLarge},
      {"result header cut", 0x22, le32(0) + le64(1), DecodeStatus::Truncated},
      {"status reply", 0x23, le32(0) + text("ok"), DecodeStatus::Ok},
      {"status reply text cut", 0x23, le32(0) + le32(3) + "ok", DecodeStatus::Truncated},
      {"stop reply", 0x24, le32(0), DecodeStatus::Ok},
      {"stop reply long", 0x24, le32(0) + "x", DecodeStatus::TrailingBytes},
      {"error", 0x2F, le32(2) + text("too big"), DecodeStatus::Ok},
      {"error without text", 0x2F, le32(2), DecodeStatus::Truncated},
      {"error text over its limit", 0x2F, le32(2) + text(std::string(kMaxMessageTextBytes + 1, 'e')),
       DecodeStatus::FieldTooLarge},
  };
  for (const auto& row : rows) {
    std::string wire = frame(row.type, row.payload);
    FrameView view;
    size_t used = 0;
    // The reply limit is used for client frames too, so a new row has to fit it; otherwise the
    // split fails and ends the table before decodeMessage is tested.
    ASSERT_EQ(splitFrame(wire, kMaxReplyFrameBytes, view, used), DecodeStatus::Ok) << row.name;
    Message m;
    EXPECT_EQ(decodeMessage(view, m), row.expected) << row.name;
  }
}

// Both size faults become TooLarge, so a client can tell a request that is too big from one that
// is malformed.
TEST(Codec, WireStatusForDecodeFaults) {
  EXPECT_EQ(wireStatusFor(DecodeStatus::FieldTooLarge), Status::TooLarge);
  EXPECT_EQ(wireStatusFor(DecodeStatus::FrameTooLarge), Status::TooLarge);
  EXPECT_EQ(wireStatusFor(DecodeStatus::Truncated), Status::BadRequest);
  EXPECT_EQ(wireStatusFor(DecodeStatus::BadFlags), Status::BadRequest);
}

TEST(Codec, DirectionOfFrameTypes) {
  EXPECT_TRUE(isClientFrame(FrameType::Find));
  EXPECT_FALSE(isClientFrame(FrameType::Result));
  EXPECT_TRUE(isServiceFrame(FrameType::Result));
  EXPECT_FALSE(isServiceFrame(FrameType::StopRequest));
}

// Collects the frames a ResultEncoder emits and decodes them back.
struct Sink {
  std::vector<ResultFrame> frames;
  // Whole wire sizes, including the four length bytes that the size check of the split test takes
  // off again.
  std::vector<size_t> sizes;
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this call, and the
  // frame is then missing from frames, while its size is already recorded.
  void operator()(std::string_view wire) {
    sizes.push_back(wire.size());
    FrameView view;
    size_t used = 0;
    ASSERT_EQ(splitFrame(wire, kMaxReplyFrameBytes, view, used), DecodeStatus::Ok);
    // Each call of the emit function has to carry exactly one frame, with nothing before or after
    // it.
    ASSERT_EQ(used, wire.size());
    ResultFrame r;
    // Whether a result is final is not in the payload, so the caller passes it in from the frame
    // type.
    ASSERT_EQ(decodeResult(view.payload, view.type == FrameType::Result, r), DecodeStatus::Ok);
    // The decoder without copies gives the same paths, as C strings.
    std::string inPlace(view.payload);
    ResultFrameInPlace head;
    // These pointers refer to the bytes of inPlace, so they may be used only while that string
    // lives.
    std::vector<const char*> cpaths;
    ASSERT_EQ(decodeResultInPlace(inPlace, r.final, head, cpaths), DecodeStatus::Ok);
    EXPECT_EQ(std::vector<std::string>(cpaths.begin(), cpaths.end()), r.paths);
    EXPECT_EQ(head.total, r.total);
    EXPECT_EQ(head.status, r.status);
    // Moved last, since the comparisons above still read r.
    frames.push_back(std::move(r));
  }
};

TEST(DecodeResultInPlace, RefusesWhatNoCStringCanCarryOrTheFrameDoesNotHold) {
  // The count is given apart from the paths so that a case can announce more than it holds. The 12
  // zero bytes in front are the status and the total.
  auto payload = [](uint32_t count, const std::vector<std::string>& paths, const std::string& tail = "") {
    std::string p(4 + 8, '\0');
    p.append(reinterpret_cast<const char*>(&count), 4);
    for (const std::string& path : paths) {
      uint32_t n = static_cast<uint32_t>(path.size());
      p.append(reinterpret_cast<const char*>(&n), 4);
      p += path;
    }
    return p + tail;
  };
  // As a C string, the path with the zero byte would silently end at "/b", hence a status of its
  // own. The cut case keeps 22 of 24 bytes, which leaves two of the four path bytes.
  struct Case {
    const char* what;
    std::string bytes;
    DecodeStatus want;
  } cases[] = {
      {"zero byte in a path", payload(2, {"/a", std::string("/b\0c", 4)}), DecodeStatus::ZeroByte},
      {"count beyond the paths", payload(3, {"/a", "/b"}), DecodeStatus::Truncated},
      {"length beyond the frame", payload(1, {"/abc"}).substr(0, 16 + 4 + 2), DecodeStatus::Truncated},
      {"bytes after the paths", payload(1, {"/a"}, "x"), DecodeStatus::TrailingBytes},
  };
  for (Case& c : cases) {
    ResultFrameInPlace head;
    // The entry put in beforehand shows that a failure leaves the caller's list alone, even in the
    // case where two good paths come before the fault.
    std::vector<const char*> paths{"kept"};
    EXPECT_EQ(decodeResultInPlace(c.bytes, true, head, paths), c.want) << c.what;
    EXPECT_EQ(paths.size(), 1u) << c.what;  // nothing appended on a failure
  }
  // The empty path in the middle must come out as an empty string and not run into the path after
  // it.
  std::string ok = payload(3, {"/a", "", "/ccc"});
  ResultFrameInPlace head;
  std::vector<const char*> paths;
  ASSERT_EQ(decodeResultInPlace(ok, true, head, paths), DecodeStatus::Ok);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()), (std::vector<std::string>{"/a", "", "/ccc"}));
}

TEST(ResultEncoder, SplitsLargePageIntoPartsEndingWithFinal) {
  Sink sink;
  std::vector<std::string> paths;
  // Lengths run from 45 to 94 bytes and the letter changes with each path, so a lost, repeated or
  // swapped neighbour shows in the comparison with the joined list.
  for (int i = 0; i < 5000; ++i) paths.push_back("/dir/" + std::string(40 + i % 50, 'a' + i % 26));
  // The smallest allowed frame, so the page must be split.
  ResultEncoder enc(5000, [&](std::string_view w) { sink(w); }, 0);
  for (const auto& p : paths) enc.addPath(p);
  // Only finish can mark a frame as final, because addPath cannot know whether another path will
  // follow.
  enc.finish();

  ASSERT_GT(sink.frames.size(), 1u);
  std::vector<std::string> joined;
  for (size_t i = 0; i < sink.frames.size(); ++i) {
    // Exactly the last frame is final; a client that stopped at an earlier one would lose the rest
    // of the page.
    EXPECT_EQ(sink.frames[i].final, i + 1 == sink.frames.size());
    // Each part repeats the total of the whole search, not the number of paths it holds itself.
    EXPECT_EQ(sink.frames[i].total, 5000);
    EXPECT_EQ(sink.frames[i].status, Status::Ok);
    joined.insert(joined.end(), sink.frames[i].paths.begin(), sink.frames[i].paths.end());
  }
  EXPECT_EQ(joined, paths);
  // Beside the longest path, the bound holds 21 bytes: type 1, status 4, total 8, count 4 and the
  // path's length 4. Even the smallest frame limit thus has room for one path of the greatest
  // length.
  for (size_t s : sink.sizes) EXPECT_LE(s - 4, 4 + 1 + 4 + 8 + 4 + kMaxResultPathBytes);
}

// A client reads until the final frame, so a page without paths still has to send one. The total
// of 77 shows that it does not depend on the paths in the page.
TEST(ResultEncoder, EmptyPageIsOneFinalFrame) {
  Sink sink;
  ResultEncoder enc(77, [&](std::string_view w) { sink(w); });
  enc.finish();
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0].final);
  EXPECT_EQ(sink.frames[0].total, 77);
  EXPECT_TRUE(sink.frames[0].paths.empty());
}

TEST(ResultEncoder, RefusesPathOverLimit) {
  ResultEncoder enc(1, [](std::string_view) {});
  // The decoder would answer such a path with FieldTooLarge, so it is stopped on the sending side.
  // The encoder stays usable after the throw, as the next line shows.
  EXPECT_THROW(enc.addPath(std::string(kMaxResultPathBytes + 1, 'p')), std::length_error);
  EXPECT_NO_THROW(enc.addPath(std::string(kMaxResultPathBytes, 'p')));
}

// Every prefix of a valid stream, plain and with bytes flipped, must decode to
// a status without reading out of bounds (this test earns its keep under the
// sanitizers); a plain prefix yields exactly the frames it holds whole.
TEST(Codec, PrefixesAndCorruptionsDecodeSafely) {
  std::string wire;
  // The offset just after each frame: 46, 81 and 98 for these three.
  std::vector<size_t> ends;
  FindRequest f;
  f.searchText = "abc def";
  f.includeDir = "/x";
  encodeFind(wire, f);
  ends.push_back(wire.size());
  encodeResult(wire, ResultFrame{true, Status::Ok, 2, {"/a", "/b/c"}});
  ends.push_back(wire.size());
  encodeError(wire, ErrorReply{Status::Busy, "busy"});
  ends.push_back(wire.size());
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    // The first round, with -1, leaves the bytes alone; later rounds flip byte 2, 5, 8 and so on
    // below the cut. Without the cast, -1 would be compared as a huge unsigned number and the loop
    // would not run at all.
    for (int flip = -1; flip < static_cast<int>(cut); flip += 3) {
      std::string bytes = wire.substr(0, cut);
      if (flip >= 0) bytes[static_cast<size_t>(flip)] ^= static_cast<char>(0x5A);
      std::string_view rest = bytes;
      size_t decoded = 0;
      for (;;) {
        FrameView view;
        size_t used = 0;
        // The loop ends because an accepted frame uses at least five bytes, and an empty rest asks
        // for more.
        if (splitFrame(rest, kMaxReplyFrameBytes, view, used) != DecodeStatus::Ok) break;
        Message m;
        if (decodeMessage(view, m) == DecodeStatus::Ok) ++decoded;
        // A frame that splits but does not decode is stepped over and not counted, so the frames
        // after it are still tried.
        rest.remove_prefix(used);
      }
      // Only plain prefixes have a known count, as a flipped byte may or may not spoil its frame.
      if (flip < 0) {
        size_t whole = 0;
        // With ends at 46, 81 and 98, a cut at 80 holds one whole frame and a cut at 81 holds two.
        for (size_t e : ends) whole += e <= cut ? 1 : 0;
        EXPECT_EQ(decoded, whole) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace trovex::protocol
