/*
 * Tests reading and writing with deadlines on real descriptors: whole frames through receiveFrame,
 * plain bytes through readFull and writeFull, and the short wait of readableWhileAwake. Most tests
 * use a fresh SocketPair, with one end playing the peer that sends, closes or stays silent. The
 * deadlines are short where a timeout is expected and generous where success is, so a slow machine
 * does not change the verdict.
 */
#include "protocol/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/unique_fd.h"

namespace trovex::protocol {
namespace {

using namespace std::chrono_literals;

// A constructor cannot use ASSERT, so a failed socketpair just leaves both ends empty; a test has
// to check them before use.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

// A failed ASSERT here leaves only this helper, and the calling test goes on.
void put(int fd, std::string_view bytes) {
  ASSERT_EQ(writeFull(fd, bytes.data(), bytes.size(), deadlineAfter(1s)).status, IoStatus::Ok);
}

TEST(FrameIo, ReceivesFrameSentInDribbles) {
  SocketPair s;
  ASSERT_TRUE(s.a && s.b);
  std::string wire;
  encodeFind(wire, FindRequest{7, kFindReturnFiles, 0, 10, "needle", "", ""});
  // The frame is 43 bytes long, so the receiver has to put it together from many small reads
  // spread over at least 43 ms.
  std::thread writer([&] {
    for (char c : wire) {
      ASSERT_EQ(writeFull(s.a.get(), &c, 1, deadlineAfter(1s)).status, IoStatus::Ok);
      std::this_thread::sleep_for(1ms);
    }
  });
  ReceivedFrame f;
  ReceiveResult r = receiveFrame(s.b.get(), kMaxRequestFrameBytes, deadlineAfter(2s), 2s, f);
  // Joined before the next ASSERT: leaving the test with the thread still joinable would end the
  // process through std::terminate.
  writer.join();
  ASSERT_EQ(r.status, ReceiveStatus::Ok);
  FindRequest back;
  ASSERT_EQ(decodeFind(f.payload, back), DecodeStatus::Ok);
  EXPECT_EQ(back.searchText, "needle");
}

// The decode field gives the reason for a BadHeader; for the other outcomes it stays Ok.
struct ReceiveRow {
  const char* name;
  std::string bytes;  // what the peer sends before it closes or falls silent
  bool closeAfter;
  ReceiveStatus expected;
  DecodeStatus decode;
};

TEST(FrameIo, ReceiveFaultTable) {
  std::string good;
  encodeStatusRequest(good);
  // The outcome depends on whether a frame had begun. Before the first byte a close is Closed and
  // silence is Idle; after it they are Truncated and Timeout. A bad length is refused from its
  // four bytes, without waiting for a type byte that may not come. The half payload announces nine
  // bytes and sends three, type included.
  const std::vector<ReceiveRow> rows = {
      {"close before any byte", "", true, ReceiveStatus::Closed, DecodeStatus::Ok},
      {"silence before any byte", "", false, ReceiveStatus::Idle, DecodeStatus::Ok},
      {"close inside the length", std::string("\x05\x00", 2), true, ReceiveStatus::Truncated, DecodeStatus::Ok},
      {"silence inside the length", std::string("\x05\x00", 2), false, ReceiveStatus::Timeout, DecodeStatus::Ok},
      {"half a payload then silence", std::string("\x09\x00\x00\x00\x10\x01\x02", 7), false, ReceiveStatus::Timeout,
       DecodeStatus::Ok},
      {"zero length, no type byte", std::string(4, '\0'), false, ReceiveStatus::BadHeader, DecodeStatus::EmptyFrame},
      {"absurd length, no type byte", "\xff\xff\xff\x7f", false, ReceiveStatus::BadHeader,
       DecodeStatus::FrameTooLarge},
      {"unknown type", std::string("\x01\x00\x00\x00\x99", 5), false, ReceiveStatus::BadHeader,
       DecodeStatus::UnknownType},
      {"good frame", good, false, ReceiveStatus::Ok, DecodeStatus::Ok},
  };
  for (const auto& row : rows) {
    // A new pair for each row, so that unread bytes of one row cannot reach the next.
    SocketPair s;
    ASSERT_TRUE(s.a && s.b);
    put(s.a.get(), row.bytes);
    // Bytes already written are still delivered after the close; the reader meets the end of the
    // stream only behind them.
    if (row.closeAfter) s.a.reset();
    ReceivedFrame f;
    // Short deadlines: the idle one for the first byte, the completion one after.
    ReceiveResult r = receiveFrame(s.b.get(), kMaxRequestFrameBytes, deadlineAfter(100ms), 100ms, f);
    EXPECT_EQ(r.status, row.expected) << row.name;
    EXPECT_EQ(r.decode, row.decode) << row.name;
  }
}

// By default, writing to a closed peer raises SIGPIPE, which would kill the process; the caller
// has to get EPIPE as an ordinary error instead.
TEST(FullIo, WriteToClosedPeerIsAnErrorNotASignal) {
  SocketPair s;
  ASSERT_TRUE(s.a && s.b);
  s.b.reset();
  std::string data(1000, 'x');
  IoResult r = writeFull(s.a.get(), data.data(), data.size(), deadlineAfter(1s));
  EXPECT_EQ(r.status, IoStatus::Error);
  EXPECT_EQ(r.error, EPIPE);
}

TEST(FullIo, WriteTimesOutWhenPeerDoesNotRead) {
  SocketPair s;
  ASSERT_TRUE(s.a && s.b);
  std::string data(8 << 20, 'x');  // far more than a socket buffer holds
  auto start = Clock::now();
  IoResult r = writeFull(s.a.get(), data.data(), data.size(), deadlineAfter(200ms));
  EXPECT_EQ(r.status, IoStatus::Timeout);
  // A timeout still reports how much went out, so the caller can tell a partly sent message from
  // one that was not begun.
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, data.size());
  EXPECT_GE(Clock::now() - start, 200ms);
}

// Calls such as recv work only on sockets, so this fails if readFull or writeFull comes to depend
// on them.
TEST(FullIo, ReadsFromPipesToo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  put(w.get(), "hello");
  char buf[5];
  EXPECT_EQ(readFull(r.get(), buf, 5, deadlineAfter(1s)).status, IoStatus::Ok);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A blocking pipe with nothing in it still honours the deadline.
  EXPECT_EQ(readFull(r.get(), buf, 1, deadlineAfter(50ms)).status, IoStatus::Timeout);
}

TEST(FullIo, ReadableWhileAwakeSeesInputEndOfFileAndSilence) {
  SocketPair waiting, closed, silent;
  ASSERT_TRUE(waiting.a && closed.a && silent.a);
  put(waiting.b.get(), "x");
  closed.b.reset();
  EXPECT_TRUE(readableWhileAwake(waiting.a.get(), 1ms));
  // A closed peer counts as readable, because a read would return at once with the end of the
  // stream.
  EXPECT_TRUE(readableWhileAwake(closed.a.get(), 1ms));
  EXPECT_FALSE(readableWhileAwake(silent.a.get(), 1ms));
}

TEST(FullIo, ReadableWhileAwakeSeesInputThatComesDuringTheLook) {
  SocketPair s;
  ASSERT_TRUE(s.a && s.b);
  // The byte is sent about 5 ms after the thread starts, so a single look at the beginning would
  // normally miss it.
  std::thread writer([&] {
    std::this_thread::sleep_for(5ms);
    put(s.b.get(), "x");
  });
  // Far longer than the writer takes, on any machine: the look ends when the byte is there.
  EXPECT_TRUE(readableWhileAwake(s.a.get(), 20s));
  writer.join();
}

}  // namespace
}  // namespace trovex::protocol
