// One search's exchange with the service and nothing else: connect, greet,
// FIND page after page as xtrov asks, the paths to standard output. No client
// library, no class library, one small binary. The benchmark times it beside
// xtrov: the difference is what the tool and its library cost on top of the
// exchange itself.
//
// Usage: bench_exchange_client WORD   (files and directories, like xtrov -df -all)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/frame_io.h"
#include "protocol/runtime_paths.h"

using namespace trovex;
using namespace trovex::protocol;

namespace {

constexpr int32_t kPageSize = 2000;  // xtrov's page
constexpr std::chrono::milliseconds kTimeout{10000};

int fail(const char* what) {
  std::fprintf(stderr, "bench_exchange_client: %s\n", what);
  return 2;
}

// Output goes through one fixed buffer: a string grown path by path would
// touch several times its final size in fresh pages.
char output[1 << 16];
size_t outputUsed = 0;

bool flushOutput() {
  bool ok = writeFull(STDOUT_FILENO, output, outputUsed, deadlineAfter(kTimeout)).status == IoStatus::Ok;
  outputUsed = 0;
  return ok;
}

bool writeLine(const char* path) {
  size_t length = std::strlen(path);
  if (outputUsed + length + 1 > sizeof output && !flushOutput()) return false;
  if (length + 1 > sizeof output) {
    return writeFull(STDOUT_FILENO, path, length, deadlineAfter(kTimeout)).status == IoStatus::Ok &&
           writeFull(STDOUT_FILENO, "\n", 1, deadlineAfter(kTimeout)).status == IoStatus::Ok;
  }
  std::memcpy(output + outputUsed, path, length);
  outputUsed += length;
  output[outputUsed++] = '\n';
  return true;
}

bool receive(int fd, ReceivedFrame& frame) {
  return receiveFrame(fd, kMaxReplyFrameBytes, deadlineAfter(kTimeout), kTimeout, frame).status ==
         ReceiveStatus::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: bench_exchange_client WORD");
  std::string socketPath = runtimePaths().socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return fail("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("cannot connect");

  ReceivedFrame frame;
  if (!receive(fd, frame) || frame.type != FrameType::Hello) return fail("no greeting");
  FindRequest request;
  request.sessionId = static_cast<uint64_t>(::getpid());
  request.flags = kFindReturnFiles | kFindReturnDirs;
  request.pageSize = kPageSize;
  request.searchText = argv[1];
  std::string out;
  encodeClientHello(out, ClientHello{});

  for (;;) {
    encodeFind(out, request);
    if (sendBytes(fd, out, deadlineAfter(kTimeout)).status != IoStatus::Ok) return fail("cannot send");
    out.clear();
    ResultFrameInPlace head;
    std::vector<std::string> frames;
    std::vector<const char*> paths;
    do {
      if (!receive(fd, frame)) return fail("no reply");
      if (frame.type == FrameType::Progress) continue;
      if (frame.type != FrameType::ResultPart && frame.type != FrameType::Result) return fail("error reply");
      frames.push_back(std::move(frame.payload));
      if (decodeResultInPlace(frames.back(), frame.type == FrameType::Result, head, paths) != DecodeStatus::Ok ||
          head.status != Status::Ok)
        return fail("bad result");
    } while (frame.type != FrameType::Result);
    for (const char* path : paths)
      if (!writeLine(path)) return fail("cannot write");
    request.startIndex += kPageSize;
    if (paths.size() < static_cast<size_t>(kPageSize) || request.startIndex >= head.total)
      return flushOutput() ? 0 : fail("cannot write");
  }
}
