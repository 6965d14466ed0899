#include "librivovidir/service_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "librivovidir/progress_line.h"
#include "protocol/codec.h"
#include "protocol/frame_io.h"
#include "librivovidir/rivovidir.h"

namespace rivovidir {

// Shared with the service.
namespace protocol = trovex::protocol;
using trovex::aboveStandardStreams;
using trovex::checkPrivateDirectory;
using trovex::Clock;
using trovex::Deadline;
using trovex::deadlineAfter;
using trovex::IoResult;
using trovex::IoStatus;
using trovex::PrivateDirCheck;
using trovex::PrivateDirStatus;
using trovex::RuntimePaths;
using trovex::socketPeerIsThisUser;
using trovex::UniqueFd;

namespace {

// How often a connect is retried while the service's listen queue is full;
// also the first pause after a refusal at its connection limit, which
// doubles with each refusal up to the longest pause.
constexpr std::chrono::milliseconds kBusyRetryPause{10};
constexpr std::chrono::milliseconds kBusyRetryMaxPause{200};

// The greeting and the reply to a short search come within a few tenths of
// a millisecond; for that long the socket is watched without sleeping,
// since being put to sleep and woken again would cost a good part of it.
constexpr std::chrono::microseconds kAwakeWait{300};

int32_t statusForReceive(protocol::ReceiveStatus status) {
  switch (status) {
    case protocol::ReceiveStatus::Ok:
      return kRivovidirOk;
    case protocol::ReceiveStatus::Idle:
    case protocol::ReceiveStatus::Timeout:
      return kRivovidirTimeout;
    default:
      return kRivovidirCommunicationFailed;
  }
}

// One connection and its greeting; `busy` when the service refused it for now.
int32_t connectAndGreet(const sockaddr_un& address, Deadline deadline, std::chrono::milliseconds timeout,
                        UniqueFd& fd, bool& busy) {
  // Non-blocking, so a full listen queue cannot hold the caller past the deadline.
  fd = aboveStandardStreams(UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!fd) return kRivovidirUnknownError;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return kRivovidirNotRunning;
    if (errno != EAGAIN) return kRivovidirCommunicationFailed;
    if (Clock::now() >= deadline) return kRivovidirTimeout;
    std::this_thread::sleep_for(kBusyRetryPause);
  }
  if (!socketPeerIsThisUser(fd.get())) return kRivovidirCommunicationFailed;

  protocol::ReceivedFrame frame;
  trovex::readableWhileAwake(fd.get(), kAwakeWait);
  protocol::ReceiveResult received =
      protocol::receiveFrame(fd.get(), protocol::kMaxReplyFrameBytes, deadline, timeout, frame);
  if (received.status != protocol::ReceiveStatus::Ok) return statusForReceive(received.status);
  if (frame.type == protocol::FrameType::Error) {
    // A service over its connection limit or stopping says so instead of greeting.
    protocol::ErrorReply error;
    if (protocol::decodeError(frame.payload, error) != protocol::DecodeStatus::Ok) {
      return kRivovidirCommunicationFailed;
    }
    busy = error.status == protocol::Status::Busy;
    return statusFromService(error.status);
  }
  protocol::Hello hello;
  if (frame.type != protocol::FrameType::Hello ||
      protocol::decodeHello(frame.payload, hello) != protocol::DecodeStatus::Ok) {
    return kRivovidirCommunicationFailed;
  }
  if (hello.version < protocol::kOldestServiceVersion) return kRivovidirTooOld;
  // A service that no longer serves this library's dialect is newer, not
  // older: nothing the user can fix by updating the service.
  if (protocol::kProtocolVersion < hello.oldestClientVersion) return kRivovidirCommunicationFailed;

  return kRivovidirOk;
}

}  // namespace

int32_t statusFromService(protocol::Status status) {
  switch (status) {
    case protocol::Status::ShuttingDown:
      return kRivovidirNotRunning;
    case protocol::Status::BadSearch:
      return kRivovidirBadSearch;
    case protocol::Status::Ok:  // an error frame claiming success is a broken peer
    case protocol::Status::BadRequest:
    case protocol::Status::TooLarge:
    case protocol::Status::UnsupportedVersion:
    case protocol::Status::Busy:
    case protocol::Status::InternalError:
      return kRivovidirCommunicationFailed;
  }
  return kRivovidirUnknownError;
}

void ServiceConnection::close() {
  fd_.reset();
  socketPath_.clear();
  pendingHello_.clear();
}

int32_t ServiceConnection::fail(int32_t status) {
  close();
  return status;
}

int32_t ServiceConnection::open(const RuntimePaths& paths, std::chrono::milliseconds timeout) {
  close();
  PrivateDirCheck dir = checkPrivateDirectory(paths.directory);
  if (dir.status == PrivateDirStatus::Missing) return kRivovidirNotRunning;
  if (!dir.ok()) return kRivovidirCommunicationFailed;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (paths.socket.size() >= sizeof address.sun_path) return kRivovidirCommunicationFailed;
  std::memcpy(address.sun_path, paths.socket.c_str(), paths.socket.size() + 1);

  Deadline deadline = deadlineAfter(timeout);
  // Busy passes as other clients finish: wait for it within the time given.
  for (std::chrono::milliseconds pause = kBusyRetryPause;; pause = std::min(2 * pause, kBusyRetryMaxPause)) {
    UniqueFd fd;
    bool busy = false;
    int32_t status = connectAndGreet(address, deadline, timeout, fd, busy);
    if (status == kRivovidirOk) {
      fd_ = std::move(fd);
      socketPath_ = paths.socket;
      // CLIENT_HELLO goes out with the first request: the service then wakes
      // once for both, and a readiness check alone costs it no wake-up at all.
      protocol::encodeClientHello(pendingHello_, protocol::ClientHello{});
      return status;
    }
    if (!busy || Clock::now() + pause >= deadline) return status;
    std::this_thread::sleep_for(pause);
  }
}

bool ServiceConnection::isIdle() const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Readable between requests means a hang-up or bytes nobody asked for.
  return ready == 0;
}

SendOutcome ServiceConnection::sendFind(const protocol::FindRequest& request,
                                        std::chrono::milliseconds timeout) {
  std::string bytes = std::move(pendingHello_);
  pendingHello_.clear();
  protocol::encodeFind(bytes, request);
  IoResult sent = protocol::sendBytes(fd_.get(), bytes, deadlineAfter(timeout));
  if (sent.status == IoStatus::Ok) return SendOutcome::Sent;
  close();
  return sent.status == IoStatus::Timeout ? SendOutcome::TimedOut : SendOutcome::Failed;
}

bool ServiceConnection::sendFindAhead(const protocol::FindRequest& request, std::chrono::milliseconds timeout) {
  if (!fd_ || !pendingHello_.empty()) return false;
  std::string bytes;
  protocol::encodeFind(bytes, request);
  ssize_t sent;
  do {
    sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(bytes.size())) return true;
  // Nothing went out (a full socket, a service gone): the next request finds
  // the connection as the last reply left it.
  if (sent <= 0) return false;
  // Part of a frame is out: the rest must follow, or the stream is lost.
  IoResult rest = protocol::sendBytes(fd_.get(), std::string_view(bytes).substr(static_cast<size_t>(sent)),
                                      deadlineAfter(timeout));
  if (rest.status == IoStatus::Ok) return true;
  close();
  return false;
}

int32_t ServiceConnection::receivePage(int32_t startIndex, int32_t pageSize, std::chrono::milliseconds silence,
                                       ProgressLine& progress, ResultPage& page, HangUp& hangUp) {
  hangUp = HangUp::None;
  const size_t pathLimit = pageSize > 0 ? static_cast<size_t>(pageSize) : 0;
  const int64_t first = std::max<int32_t>(startIndex, 0);  // the service reads a negative start as 0
  ResultPage collected;
  protocol::ResultFrameInPlace head;
  protocol::ReceivedFrame frame;
  bool partsStarted = false;
  bool progressSeen = false;
  for (;;) {
    trovex::readableWhileAwake(fd_.get(), kAwakeWait);
    protocol::ReceiveResult received = protocol::receiveFrame(
        fd_.get(), protocol::kMaxReplyFrameBytes, deadlineAfter(silence), silence, frame);
    if (received.status != protocol::ReceiveStatus::Ok) {
      // A peer that closes with our request unread makes the read fail with
      // ECONNRESET instead of an end of file.
      bool hungUp = received.status == protocol::ReceiveStatus::Closed ||
                    (received.status == protocol::ReceiveStatus::IoError && received.error == ECONNRESET);
      if (hungUp) hangUp = partsStarted || progressSeen ? HangUp::DuringReply : HangUp::BeforeReply;
      return fail(statusForReceive(received.status));
    }

    switch (frame.type) {
      case protocol::FrameType::Progress: {
        protocol::Progress update;
        if (partsStarted || protocol::decodeProgress(frame.payload, update) != protocol::DecodeStatus::Ok) {
          return fail(kRivovidirCommunicationFailed);
        }
        progressSeen = true;
        progress.show(update.entriesScanned);
        continue;
      }
      case protocol::FrameType::ResultPart:
      case protocol::FrameType::Result: {
        bool final = frame.type == protocol::FrameType::Result;
        size_t before = collected.paths.size();
        int64_t totalBefore = head.total;
        // Decoded where it will stay, so the paths need no copies.
        collected.frames.push_back(std::move(frame.payload));
        if (protocol::decodeResultInPlace(collected.frames.back(), final, head, collected.paths) !=
            protocol::DecodeStatus::Ok) {
          return fail(kRivovidirCommunicationFailed);
        }
        if (final && head.status != protocol::Status::Ok) {
          return fail(statusFromService(head.status));
        }
        // Every part carries the page's total and at least one path: a peer
        // that breaks this could otherwise keep the call alive forever.
        bool consistent = head.status == protocol::Status::Ok && head.total >= 0 &&
                          (!partsStarted || head.total == totalBefore) &&
                          (final || collected.paths.size() > before) &&
                          collected.paths.size() <= pathLimit &&
                          (collected.paths.empty() ||
                           head.total >= first + static_cast<int64_t>(collected.paths.size()));
        if (!consistent) return fail(kRivovidirCommunicationFailed);
        partsStarted = true;
        if (!final) continue;
        break;
      }
      case protocol::FrameType::Error: {
        protocol::ErrorReply error;
        if (protocol::decodeError(frame.payload, error) != protocol::DecodeStatus::Ok) {
          return fail(kRivovidirCommunicationFailed);
        }
        if (error.status == protocol::Status::BadSearch) page.refusal = std::move(error.text);
        return fail(statusFromService(error.status));
      }
      default:
        return fail(kRivovidirCommunicationFailed);
    }
    break;
  }

  for (const char* path : collected.paths) {
    if (path[0] != '/') return fail(kRivovidirCommunicationFailed);
  }
  collected.total = head.total;
  page = std::move(collected);
  return kRivovidirOk;
}

}  // namespace rivovidir
