#include "trovex/service/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "protocol/codec.h"
#include "trovex/service/process_memory.h"

namespace trovex {

namespace {
std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}
}  // namespace

Server::Server(Logger& log, ConnectionContext context, size_t maxConnections)
    : log_(log),
      context_(std::move(context)),
      progress_(context_.timeouts.progressEvery),
      maxConnections_(maxConnections),
      release_(releaseFreedMemory) {
  // A search leaves the pieces of its parts and lists with the heaps of
  // the threads that made them; after a few hundred searches they would
  // hold megabytes for nothing.
  addWatch(release_.timer(), [this] { release_.onTimer(); });
  if (context_.search) context_.search->afterSearches([this] { release_.afterFreeing(); });
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw systemError("eventfd");
  context_.stopping = &stopping_;
  context_.requestStop = [this] { requestStop(); };
  context_.progress = &progress_;
  context_.waitingForRequest = [this](uint64_t id, bool waiting) { noteWaiting(id, waiting); };
}

Server::~Server() {
  requestStop();
  closeListener();
  drainConnections(std::chrono::milliseconds(0));
  if (context_.search) context_.search->afterSearches(nullptr);
}

void Server::listen(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw systemError("socket");
  // We hold the instance lock: whatever is at the path was left by an
  // instance that is gone.
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw std::system_error(EEXIST, std::generic_category(), socketPath + " exists and is not a socket");
    if (::unlink(socketPath.c_str()) != 0) throw systemError("cannot remove stale socket " + socketPath);
    log_.log("removed stale socket " + socketPath);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw systemError("cannot bind " + socketPath);
  if (::listen(fd.get(), 64) != 0) throw systemError("listen");
  listener_ = std::move(fd);
  socketPath_ = socketPath;
}

void Server::handOver() {
  socketPath_.clear();
  listener_.reset();
  // The child shares the eventfd: this copy's stop request at exit would
  // leave it readable there, and the child's loops would spin on it.
  wake_.reset();
}

void Server::addWatch(int fd, std::function<void()> onReadable) { watches_.push_back({fd, std::move(onReadable)}); }

void Server::requestStop() {
  stopping_.store(true);
  if (!wake_) return;  // handed over: nothing runs here
  uint64_t one = 1;
  // An eventfd write cannot block here (non-blocking) and a failure only means
  // a wake-up is already pending.
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void Server::run() {
  progress_.start();  // here, not earlier: the service may fork before it serves
  if (listener_) {
    {
      std::lock_guard lock(connectionsMutex_);
      leading_ = true;
    }
    if (!handOnSocket()) {
      stopLeading();
      requestStop();  // nothing could ever be served
    }
  }
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    for (const Watch& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.log(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    for (size_t i = 0; i < watches_.size(); ++i)
      if (fds[i + 1].revents != 0) watches_[i].onReadable();
  }
  requestStop();  // also when poll failed: the socket's thread must leave too
  {
    std::unique_lock lock(connectionsMutex_);
    connectionsChanged_.wait(lock, [this] { return !leading_; });
  }
  closeListener();
}

void Server::closeListener() {
  if (!listener_) return;
  listener_.reset();
  if (!socketPath_.empty() && ::unlink(socketPath_.c_str()) != 0 && errno != ENOENT)
    log_.log("cannot remove " + socketPath_ + ": " + std::strerror(errno));
}

void Server::lead() {
  for (;;) {
    UniqueFd fd = acceptOne();
    if (!fd) break;
    uint64_t id;
    {
      std::lock_guard lock(connectionsMutex_);
      id = nextId_++;
      connections_.emplace(id, Slot{fd.get(), true, std::chrono::steady_clock::now()});
    }
    ++accepted_;
    // The client reads the greeting before it asks: time enough for another
    // thread to take over the socket, and this one, already running, serves.
    if (handOnSocket()) {
      serve(id, std::move(fd));
      return;
    }
    // No other thread: the socket waits while this one serves, and the
    // service may stop meanwhile.
    stopLeading();
    serve(id, std::move(fd));
    std::lock_guard lock(connectionsMutex_);
    if (stopping_.load()) return;
    leading_ = true;
  }
  stopLeading();
}

void Server::stopLeading() {
  std::lock_guard lock(connectionsMutex_);
  leading_ = false;
  connectionsChanged_.notify_all();
}

bool Server::handOnSocket() {
  try {
    workers_.run([this] { lead(); });
    return true;
  } catch (const std::system_error& e) {
    log_.log(std::string("cannot start a connection thread: ") + e.what());
    return false;
  }
}

UniqueFd Server::acceptOne() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_.log(std::string("poll failed: ") + std::strerror(errno));
      requestStop();
      break;
    }
    if (stopping_.load() || fds[1].revents == 0) continue;
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      noteAcceptFailure(errno);
      // Out of descriptors, say: give the running connections a moment
      // rather than spinning on a listener that stays readable.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (acceptFailures_.times > 0) {
      log_.log("accepting again after " + std::to_string(acceptFailures_.times) + " failed attempts");
      acceptFailures_ = RepeatedEvent{};
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
      log_.log(std::string("dropped a peer whose credentials cannot be read: ") + std::strerror(errno));
      ++refused_;
      continue;
    }
    if (peer.uid != ::getuid()) {
      log_.complain("pid " + std::to_string(peer.pid), "dropped a peer of uid " + std::to_string(peer.uid));
      ++refused_;
      continue;
    }
    if (!roomForOneMore()) {
      noteRefusalAtLimit();
      ++refused_;
      std::string busy;
      protocol::encodeError(busy, protocol::ErrorReply{protocol::Status::Busy, "too many connections"});
      ssize_t ignored = ::send(fd.get(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      continue;
    }
    if (sendGreeting(fd.get(), context_)) return fd;
  }
  return UniqueFd();
}

bool Server::RepeatedEvent::due(std::chrono::steady_clock::time_point now) {
  ++times;
  if (times > 1 && now - logged < std::chrono::minutes(1)) {
    ++unlogged;
    return false;
  }
  logged = now;
  return true;
}

void Server::noteAcceptFailure(int error) {
  // Retried every 100 ms for as long as it lasts.
  if (!acceptFailures_.due(std::chrono::steady_clock::now())) return;
  std::string line = std::string("accept failed: ") + std::strerror(error);
  if (acceptFailures_.times > 1) line += " (" + std::to_string(acceptFailures_.times) + " attempts so far)";
  log_.log(line);
}

void Server::noteRefusalAtLimit() {
  // Clients ask again while the limit lasts.
  if (!refusalsAtLimit_.due(std::chrono::steady_clock::now())) return;
  std::string line = "dropped a connection: " + std::to_string(maxConnections_) + " already open";
  if (refusalsAtLimit_.unlogged > 0)
    line += " (" + std::to_string(refusalsAtLimit_.unlogged) + " more since the last such line)";
  refusalsAtLimit_.unlogged = 0;
  log_.log(line);
}

void Server::noteWaiting(uint64_t id, bool waiting) {
  std::lock_guard lock(connectionsMutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.waiting = waiting;
  if (!waiting) return;
  // Its last reply is HELLO until it has asked once, so the wait still
  // counts from the connect: its thread comes here at a time the client
  // does not see, after others connected later perhaps.
  if (it->second.greeted) it->second.waitingSince = std::chrono::steady_clock::now();
  it->second.greeted = true;  // the wait for its greeting is not told here
}

bool Server::roomForOneMore() {
  // Long enough that a client between two pages it asks for at once is
  // never taken for one that keeps its connection for later.
  constexpr auto kWaitedLongEnough = std::chrono::seconds(5);
  // A client greets with its first request, as soon as it has read HELLO;
  // one that has not after this long holds a place for nothing. Well inside
  // the few seconds a client retries a busy service, so that connections
  // that never greet cannot keep it out, however often they are made again.
  constexpr auto kGreetedLongEnough = std::chrono::seconds(2);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(connectionsMutex_);
  if (connections_.size() - closing_ < maxConnections_) return true;
  auto longest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Slot& slot = it->second;
    auto enough = slot.greeted ? kWaitedLongEnough : kGreetedLongEnough;
    if (!slot.waiting || slot.closing || now - slot.waitingSince < enough) continue;
    // A request whose first bytes came just now: its thread is about to see it.
    pollfd input{slot.fd, POLLIN, 0};
    if (::poll(&input, 1, 0) != 0) continue;
    if (longest == connections_.end() || slot.waitingSince < longest->second.waitingSince) longest = it;
  }
  if (longest == connections_.end()) return false;
  // Its thread sees the end of its input and leaves; a client that kept the
  // connection for later finds it closed, as after the idle limit, and
  // connects again.
  ::shutdown(longest->second.fd, SHUT_RD);
  longest->second.closing = true;
  ++closing_;
  log_.complain("connection " + std::to_string(longest->first),
                longest->second.greeted ? "closed to make room, silent since its last reply for 5 s or more"
                                        : "closed to make room, silent since it connected");
  return true;
}

void Server::serve(uint64_t id, UniqueFd fd) {
  ConnectionEnd end = serveConnection(fd.get(), context_, id);
  bool closedHere = stopping_.load();
  {
    std::lock_guard lock(connectionsMutex_);
    if (auto it = connections_.find(id); it != connections_.end()) closedHere = closedHere || it->second.closing;
  }
  // A client that hung up by itself asks for no further page (its process
  // has ended, as a rule): one whose connection was closed here may come
  // back for the next, and its lists wait for the idle limit.
  if (end.peerClosed && end.session && !closedHere && context_.search) {
    context_.search->endSession(*end.session);
    release_.afterFreeing();
  }
  std::lock_guard lock(connectionsMutex_);
  if (auto it = connections_.find(id); it != connections_.end()) {
    if (it->second.closing) --closing_;
    connections_.erase(it);
  }
  fd.reset();  // closed only once it can no longer be shut down by drainConnections
  connectionsChanged_.notify_all();
}

uint64_t Server::openConnections() const {
  std::lock_guard lock(connectionsMutex_);
  return connections_.size();
}

bool Server::drainConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(connectionsMutex_);
  // A reader waiting for the next request sees end of file; a reply being
  // written is not cut off.
  for (const auto& [id, slot] : connections_) ::shutdown(slot.fd, SHUT_RD);
  return connectionsChanged_.wait_for(lock, timeout, [this] { return connections_.empty(); });
}

}  // namespace trovex
