#include "trovex/service/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "protocol/codec.h"
#include "protocol/frame_io.h"

namespace trovex {

namespace {

using protocol::DecodeStatus;
using protocol::FrameType;
using protocol::ReceiveStatus;
using protocol::Status;

// A page rendered ahead waits in memory for as long as the client takes:
// none is kept past this size.
constexpr size_t kMaxPageAheadBytes = 4 << 20;

// A page larger than this gets the socket's send buffer widened to
// kPageSendBufferBytes (the kernel doubles the figure for its bookkeeping
// and caps it at its maximum): with the default of about 208 KiB a page of
// 2,000 paths cannot go out in one go, and the service waits for the client
// to read part of it before it can go on.
constexpr size_t kWidenSendBufferAtBytes = 64 << 10;
constexpr int kPageSendBufferBytes = 512 << 10;

// Ends the rendering of a page ahead that grew past kMaxPageAheadBytes.
struct PageTooLargeToKeep : std::exception {};

// Thrown when the client cannot be written to: the connection is over.
struct PeerGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when the client hung up while its reply went out: no fault, since
// a client that asked for a page ahead and then ended leaves so.
struct ClientLeft : std::exception {};

class Connection {
 public:
  Connection(int fd, const ConnectionContext& context, uint64_t id) : fd_(fd), c_(context), id_(id) {}

  ConnectionEnd run() {
    serveUntilTheEnd();
    return end_;
  }

 private:
  void serveUntilTheEnd() {
    try {
      if (!greet()) return;
      while (!c_.stopping->load()) {
        if (!serveOneRequest()) return;
      }
    } catch (const ClientLeft&) {
      end_.peerClosed = true;
    } catch (const PeerGone& e) {
      note(e.what());
    } catch (const std::exception& e) {
      note(std::string("internal error: ") + e.what());
    }
  }

  // Folded by its text: a client may repeat a fault as often as it connects.
  void note(const std::string& message) { c_.log->complain("connection " + std::to_string(id_), message); }

  void send(std::string_view bytes) {
    IoResult r = protocol::sendBytes(fd_, bytes, deadlineAfter(c_.timeouts.write));
    if (r.status == IoStatus::Timeout) throw PeerGone("client does not read its reply; closing");
    if (r.status == IoStatus::Ok) return;
    if (r.error == EPIPE || r.error == ECONNRESET) throw ClientLeft{};
    throw PeerGone(std::string("write failed: ") + std::strerror(r.error));
  }

  void sendError(Status status, const std::string& text) {
    std::string frame;
    protocol::encodeError(frame, protocol::ErrorReply{status, text});
    send(frame);
  }

  // Reads one frame; false when the connection should end (already logged,
  // and answered where an answer makes sense).
  bool receive(Deadline idleDeadline, protocol::ReceivedFrame& frame) {
    protocol::ReceiveResult r =
        protocol::receiveFrame(fd_, protocol::kMaxRequestFrameBytes, idleDeadline, c_.timeouts.frame, frame);
    switch (r.status) {
      case ReceiveStatus::Ok:
        if (!protocol::isClientFrame(frame.type)) {
          note("frame type " + std::to_string(static_cast<int>(frame.type)) + " is not a request; closing");
          sendError(Status::BadRequest, "frame type not accepted from a client");
          return false;
        }
        return true;
      case ReceiveStatus::Closed:
        end_.peerClosed = true;
        return false;
      case ReceiveStatus::IoError:
        // A client that ends with a reply unread resets the connection.
        if (r.error == ECONNRESET) {
          end_.peerClosed = true;
          return false;
        }
        note(std::string("read failed: ") + std::strerror(r.error));
        return false;
      case ReceiveStatus::BadHeader:
        note(std::string("bad frame: ") + protocol::decodeStatusName(r.decode) + "; closing");
        sendError(protocol::wireStatusFor(r.decode), protocol::decodeStatusName(r.decode));
        return false;
      default:
        if (!c_.stopping->load()) note(std::string(protocol::receiveStatusName(r.status)) + "; closing");
        return false;
    }
  }

  // HELLO has gone out (sendGreeting); the client's answer must follow.
  bool greet() {
    protocol::ReceivedFrame frame;
    Deadline deadline = deadlineAfter(c_.timeouts.greeting);
    if (c_.waitingForRequest) {
      // The server counts the wait from the connect; it ends with the first byte.
      waitReadable(fd_, deadline);
      c_.waitingForRequest(id_, false);
    }
    if (!receive(deadline, frame)) return false;
    protocol::ClientHello client;
    DecodeStatus st = frame.type == FrameType::ClientHello ? protocol::decodeClientHello(frame.payload, client)
                                                           : DecodeStatus::BadMagic;
    if (st != DecodeStatus::Ok) {
      note("no valid CLIENT_HELLO; closing");
      sendError(Status::BadRequest, "expected CLIENT_HELLO");
      return false;
    }
    if (client.version < protocol::kOldestClientVersion) {
      note("client protocol version " + std::to_string(client.version) + " is too old; closing");
      sendError(Status::UnsupportedVersion,
                "client protocol " + std::to_string(client.version) + " is older than " +
                    std::to_string(protocol::kOldestClientVersion));
      return false;
    }
    return true;
  }

  bool serveOneRequest() {
    protocol::ReceivedFrame frame;
    Deadline idle = deadlineAfter(c_.timeouts.idle);
    if (c_.waitingForRequest) {
      // Waiting ends with the request's first byte: a frame begun is an
      // exchange, never cut to make room.
      c_.waitingForRequest(id_, true);
      waitReadable(fd_, idle);
      c_.waitingForRequest(id_, false);
    }
    if (!receive(idle, frame)) return false;
    if (c_.stopping->load()) {
      sendError(Status::ShuttingDown, "the service is stopping");
      return false;
    }
    try {
      return answer(frame);
    } catch (const PeerGone&) {
      throw;
    } catch (const QueryRejected& e) {
      // The user's text, not the service, is at fault: nothing to log.
      sendError(Status::BadSearch, e.what());
      return true;
    } catch (const std::exception& e) {
      // E.g. out of memory for one huge page: this request fails, the
      // connection and the service go on.
      note(std::string("request failed: ") + e.what());
      sendError(Status::InternalError, e.what());
      return true;
    }
  }

  bool answer(const protocol::ReceivedFrame& frame) {
    switch (frame.type) {
      case FrameType::Find: {
        protocol::FindRequest request;
        DecodeStatus st = protocol::decodeFind(frame.payload, request);
        if (st != DecodeStatus::Ok) {
          note(std::string("bad FIND: ") + protocol::decodeStatusName(st));
          sendError(protocol::wireStatusFor(st), protocol::decodeStatusName(st));
          return true;
        }
        return answerFind(request);
      }
      case FrameType::StatusRequest: {
        if (DecodeStatus st = protocol::decodeEmpty(frame.payload); st != DecodeStatus::Ok) {
          sendError(protocol::wireStatusFor(st), protocol::decodeStatusName(st));
          return true;
        }
        std::string reply;
        protocol::encodeStatusReply(reply, protocol::StatusReply{Status::Ok, c_.statusText()});
        send(reply);
        return true;
      }
      case FrameType::StopRequest: {
        if (DecodeStatus st = protocol::decodeEmpty(frame.payload); st != DecodeStatus::Ok) {
          sendError(protocol::wireStatusFor(st), protocol::decodeStatusName(st));
          return true;
        }
        note("stop requested by a client");
        std::string reply;
        protocol::encodeStopReply(reply, protocol::StopReply{Status::Ok});
        send(reply);
        c_.requestStop();
        return false;
      }
      default:  // a second CLIENT_HELLO
        sendError(Status::BadRequest, "CLIENT_HELLO only once, first");
        return true;
    }
  }

  // Sleeps, waking early when the service stops or `stop` asks; false if
  // either did.
  bool pause(std::chrono::milliseconds time, const SearchStop& stop = SearchStop()) {
    auto until = Clock::now() + time;
    auto asked = [&] { return c_.stopping->load() || stop.requested(); };
    while (Clock::now() < until) {
      if (asked()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !asked();
  }

  bool answerFind(const protocol::FindRequest& request) {
    end_.session = request.sessionId;
    if (c_.replyDelayMs > 0 && !pause(std::chrono::milliseconds(c_.replyDelayMs))) {
      sendError(Status::ShuttingDown, "the service is stopping");
      return false;
    }
    // Only a complete index answers: until the first scan is done, tell the
    // client we are alive and how far the scan has come.
    while (!c_.index->waitReady(c_.timeouts.progressEvery)) {
      if (c_.stopping->load()) {
        sendError(Status::ShuttingDown, "the service is stopping");
        return false;
      }
      std::string progress;
      protocol::encodeProgress(progress, protocol::Progress{c_.scanProgress->entries.load()});
      send(progress);
    }
    std::shared_ptr<const ResultList> list = computeList(request);
    if (!list) {
      sendError(Status::ShuttingDown, "the service is stopping");
      return false;
    }
    const int32_t start = std::max<int32_t>(request.startIndex, 0);
    size_t sentBytes = 0;
    if (ahead_.holds(list, start, request.pageSize)) {
      sentBytes = ahead_.frames.size();
      makeRoomFor(sentBytes);
      send(ahead_.frames);
    } else {
      c_.search->sendPage(*list, start, request.pageSize, [&](std::string_view frames) {
        sentBytes += frames.size();
        makeRoomFor(sentBytes);
        send(frames);
      });
    }
    renderAhead(list, start, request.pageSize, sentBytes);
    return true;
  }

  // The page after the one just sent, rendered while the client takes that
  // one in: a client reading a long list asks for it next, and its rendering
  // then overlaps the client's work instead of adding to it.
  struct PageAhead {
    std::weak_ptr<const ResultList> list;  // not kept alive for this
    int32_t start = 0;
    int32_t pageSize = 0;
    std::string frames;
    bool holds(const std::shared_ptr<const ResultList>& l, int32_t s, int32_t size) const {
      return !frames.empty() && list.lock() == l && start == s && pageSize == size;
    }
  };

  // Once per connection, when its pages outgrow the default send buffer.
  void makeRoomFor(size_t pageBytes) {
    if (sendBufferWidened_ || pageBytes < kWidenSendBufferAtBytes) return;
    sendBufferWidened_ = true;
    // Only speed depends on it: a refusal leaves the default.
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kPageSendBufferBytes, sizeof kPageSendBufferBytes);
  }

  void renderAhead(const std::shared_ptr<const ResultList>& list, int32_t start, int32_t pageSize, size_t pageBytes) {
    // The buffer of the page just sent takes the next one: a page is a few
    // hundred KiB, which the allocator would otherwise map afresh each time.
    std::string frames = std::move(ahead_.frames);
    ahead_ = PageAhead{};
    const int64_t next = int64_t{start} + pageSize;
    if (pageSize <= 0 || next >= static_cast<int64_t>(list->ids.size()) || pageBytes > kMaxPageAheadBytes) return;
    try {
      frames.clear();
      c_.search->sendPage(*list, static_cast<int32_t>(next), pageSize, [&frames](std::string_view part) {
        frames.append(part);
        if (frames.size() > kMaxPageAheadBytes) throw PageTooLargeToKeep{};
      });
      ahead_ = PageAhead{list, static_cast<int32_t>(next), pageSize, std::move(frames)};
    } catch (const std::exception&) {
      // Too large to keep, or out of memory: only a head start is lost, the
      // page is rendered when asked for.
    }
  }

  // The result list, with PROGRESS going out while it is computed; null when
  // the service began to stop meanwhile. The search is given up when the
  // service stops or the ticks find the client gone: a search can run for
  // minutes, holding the index against its updates, and nobody would read
  // its answer.
  std::shared_ptr<const ResultList> computeList(const protocol::FindRequest& request) {
    ProgressTicker::Ticking ticking(c_.progress, fd_);
    const SearchStop stop(c_.stopping, &ticking.clientGone());
    std::shared_ptr<const ResultList> list;
    std::exception_ptr failure;
    try {
      if (c_.searchDelayMs == 0 || pause(std::chrono::milliseconds(c_.searchDelayMs), stop))
        list = c_.search->resultList(request, stop);
    } catch (const SearchAbandoned&) {
      // The service stops, or the client has gone: told apart below.
    } catch (...) {
      failure = std::current_exception();
    }
    if (ticking.clientGone().load())
      throw PeerGone(list ? "the client left before its answer went out" : "the client left; its search was given up");
    // Whatever comes next (the page, an error reply) must follow whole frames.
    if (std::string unsent = ticking.end(); !unsent.empty()) send(unsent);
    if (failure) std::rethrow_exception(failure);
    return list;
  }

  int fd_;
  const ConnectionContext& c_;
  uint64_t id_;
  PageAhead ahead_;
  bool sendBufferWidened_ = false;
  ConnectionEnd end_;
};

}  // namespace

bool sendGreeting(int fd, const ConnectionContext& context) {
  std::string hello;
  uint16_t version = context.announcedVersion;
  protocol::encodeHello(hello, protocol::Hello{version, std::min(version, protocol::kOldestClientVersion)});
  // A fresh socket's buffer has room for a few bytes: no wait, no short write.
  return ::send(fd, hello.data(), hello.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
}

ConnectionEnd serveConnection(int fd, const ConnectionContext& context, uint64_t connectionId) {
  return Connection(fd, context, connectionId).run();
}

}  // namespace trovex
