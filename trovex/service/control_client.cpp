/*
 * Carries out a status or stop request over the service's Unix socket. Both public calls take the
 * same path: connectAndGreet checks the directory, connects and trades greetings, exchange sends
 * the request and hands back the final reply, and the caller decodes it. The deadline set on entry
 * is shared by the sends and receives; a stop then waits for the instance lock under a second one.
 * The first failure ends the call and comes back as a ControlResult.
 */
#include "trovex/service/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "protocol/codec.h"
#include "protocol/frame_io.h"
#include "common/unique_fd.h"
#include "trovex/service/instance_lock.h"

namespace trovex {

namespace {

using protocol::FrameType;

ControlResult failed(std::string text) { return {ControlStatus::Failed, std::move(text)}; }

// Connects and exchanges greetings; on success `fd` is ready for a request.
ControlResult connectAndGreet(const RuntimePaths& paths, Deadline deadline, UniqueFd& fd) {
  // Judged before the socket inside is touched. A missing directory means that no service runs,
  // which is not a failure.
  PrivateDirCheck dir = checkPrivateDirectory(paths.directory);
  if (dir.status == PrivateDirStatus::Missing) return {ControlStatus::NotRunning, ""};
  if (dir.status == PrivateDirStatus::Error) return failed("cannot use the socket directory: " + dir.message);
  if (!dir.ok()) return failed("unsafe socket directory: " + dir.message);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its NUL, which the memcpy below copies too: with Linux's 108-byte
  // sun_path, 107 bytes fit and 108 are refused.
  if (paths.socket.size() >= sizeof addr.sun_path) return failed("socket path too long: " + paths.socket);
  std::memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
  fd = aboveStandardStreams(UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!fd) return failed(std::string("socket: ") + std::strerror(errno));
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A socket file can outlive the process that bound it, so a refused connection counts as not
    // running, just as a missing file does.
    if (errno == ENOENT || errno == ECONNREFUSED) return {ControlStatus::NotRunning, ""};
    return failed("cannot connect to " + paths.socket + ": " + std::strerror(errno));
  }
  // Comes before the first byte is read or sent, so that another user's process is not taken for
  // the service.
  if (!socketPeerIsThisUser(fd.get())) return failed(paths.socket + " is served by another user");

  protocol::ReceivedFrame frame;
  protocol::ReceiveResult r =
      protocol::receiveFrame(fd.get(), protocol::kMaxReplyFrameBytes, deadline, protocol::kFrameCompletionTimeout, frame);
  if (r.status != protocol::ReceiveStatus::Ok)
    return failed(std::string("no greeting from the service: ") + protocol::receiveStatusName(r.status));
  protocol::Hello hello;
  // An Error frame may stand in for the greeting. One that does not decode falls through to the
  // check below, which rejects it by its type.
  if (frame.type == FrameType::Error) {
    protocol::ErrorReply e;
    if (protocol::decodeError(frame.payload, e) == protocol::DecodeStatus::Ok)
      return failed(std::string("the service refused: ") + e.text);
  }
  if (frame.type != FrameType::Hello || protocol::decodeHello(frame.payload, hello) != protocol::DecodeStatus::Ok)
    return failed("the service's greeting is not understood");
  // Versions are checked both ways: the service's against the oldest accepted here, then this
  // client's against the oldest the service accepts. Only the first gives TooOld.
  if (hello.version < protocol::kOldestServiceVersion)
    return {ControlStatus::TooOld, "the running trovex speaks protocol " + std::to_string(hello.version) +
                                       ", this one needs at least " +
                                       std::to_string(protocol::kOldestServiceVersion)};
  if (protocol::kProtocolVersion < hello.oldestClientVersion)
    return failed("the running trovex is newer and no longer serves this client");

  std::string out;
  // No answer to this is awaited here; an Error frame sent in response would be read in exchange
  // as the reply to the request.
  protocol::encodeClientHello(out, protocol::ClientHello{});
  if (protocol::sendBytes(fd.get(), out, deadline).status != IoStatus::Ok) return failed("cannot write to the service");
  return {};
}

// Sends one request and reads until its final reply, skipping PROGRESS.
ControlResult exchange(int fd, const std::string& request, Deadline deadline, protocol::ReceivedFrame& reply) {
  if (protocol::sendBytes(fd, request, deadline).status != IoStatus::Ok) return failed("cannot write to the service");
  // The deadline is a fixed point in time, so PROGRESS frames do not extend the wait however many
  // arrive.
  for (;;) {
    protocol::ReceiveResult r =
        protocol::receiveFrame(fd, protocol::kMaxReplyFrameBytes, deadline, protocol::kFrameCompletionTimeout, reply);
    if (r.status != protocol::ReceiveStatus::Ok)
      return failed(std::string("no reply from the service: ") + protocol::receiveStatusName(r.status));
    if (reply.type == FrameType::Progress) continue;
    if (reply.type == FrameType::Error) {
      protocol::ErrorReply e;
      if (protocol::decodeError(reply.payload, e) != protocol::DecodeStatus::Ok) return failed("malformed reply");
      return failed(std::string("the service answered ") + protocol::statusName(e.status) + ": " + e.text);
    }
    // Any other frame type ends the loop, so the caller must still check that it is the reply it
    // asked for.
    return {};
  }
}

}  // namespace

ControlResult queryStatus(const RuntimePaths& paths, std::chrono::milliseconds timeout) {
  // Covers greeting and request together: of a 5 s timeout, a greeting that takes 2 s leaves 3 s
  // for the rest.
  Deadline deadline = deadlineAfter(timeout);
  UniqueFd fd;
  ControlResult c = connectAndGreet(paths, deadline, fd);
  if (c.status != ControlStatus::Ok) return c;
  std::string request;
  protocol::encodeStatusRequest(request);
  protocol::ReceivedFrame reply;
  c = exchange(fd.get(), request, deadline, reply);
  if (c.status != ControlStatus::Ok) return c;
  protocol::StatusReply status;
  if (reply.type != FrameType::StatusReply ||
      protocol::decodeStatusReply(reply.payload, status) != protocol::DecodeStatus::Ok)
    return failed("malformed status reply");
  return {ControlStatus::Ok, status.text};
}

ControlResult stopService(const RuntimePaths& paths, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds wait) {
  Deadline deadline = deadlineAfter(timeout);
  UniqueFd fd;
  ControlResult c = connectAndGreet(paths, deadline, fd);
  if (c.status != ControlStatus::Ok) return c;
  std::string request;
  protocol::encodeStopRequest(request);
  protocol::ReceivedFrame reply;
  c = exchange(fd.get(), request, deadline, reply);
  if (c.status != ControlStatus::Ok) return c;
  protocol::StopReply stop;
  if (reply.type != FrameType::StopReply || protocol::decodeStopReply(reply.payload, stop) != protocol::DecodeStatus::Ok)
    return failed("malformed stop reply");
  if (stop.status != protocol::Status::Ok)
    return failed(std::string("the service refused to stop: ") + protocol::statusName(stop.status));
  // Closed before the wait, so that this client's connection is not held open while the service
  // shuts down.
  fd.reset();

  // The lock is the last thing the service lets go of.
  Deadline end = deadlineAfter(wait);
  // The lock is tested before the clock, so one already free succeeds even with a `wait` of zero.
  while (InstanceLock::isHeld(paths.lock)) {
    if (Clock::now() >= end) return failed("the service did not stop within " + std::to_string(wait.count() / 1000) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {ControlStatus::Ok, InstanceLock::note(paths.lock)};
}

}  // namespace trovex
