// The service's socket and main loop: accepts connections (own uid only, at
// most a fixed number at once, a thread each, kept for the next one), and
// dispatches the other descriptors the service gives it (the signals and
// the result cache's timer). The live index reads its change sources on a
// thread of its own. The thread that accepts a connection serves
// it, and hands the socket on to another before it waits for the request.
// Its progress ticker keeps clients of long searches informed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/index/worker_pool.h"
#include "trovex/service/connection.h"
#include "trovex/service/freed_memory_release.h"
#include "trovex/service/logger.h"

namespace trovex {

class Server {
 public:
  // `context` is handed to every connection; its stop fields are filled here.
  Server(Logger& log, ConnectionContext context, size_t maxConnections = 64);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens at socketPath, replacing a file left there by an
  // instance that died: the caller must hold the instance lock. Throws
  // std::system_error.
  void listen(const std::string& socketPath);

  // In the parent of a detached child: closes the socket without removing
  // it, since the child goes on serving it, and lets go of what the child
  // shares.
  void handOver();

  // Watches fd in the main loop; onReadable runs on the loop's thread.
  void addWatch(int fd, std::function<void()> onReadable);

  // The main loop; returns after requestStop(), with the socket closed and
  // removed so no new client can come in.
  void run();
  // Safe from any thread.
  void requestStop();
  bool stopping() const { return stopping_.load(); }

  // Ends the wait of every connection for its next request, then waits up to
  // `timeout` for all connection threads. True when none is left.
  bool drainConnections(std::chrono::milliseconds timeout);

  uint64_t openConnections() const;
  uint64_t acceptedConnections() const { return accepted_.load(); }
  uint64_t refusedConnections() const { return refused_.load(); }

 private:
  // Waits on the socket and serves what it accepts; leaves when the service
  // stops, or after serving once it has handed the socket on.
  void lead();
  // The next connection to serve, greeted; empty when the service stops.
  UniqueFd acceptOne();
  // Logs a failed accept, the first of a run and then once a minute.
  void noteAcceptFailure(int error);
  // Logs a connection refused at the limit, at most once a minute.
  void noteRefusalAtLimit();
  // Below the limit, or made so by closing the connection that has waited
  // longest, silent, for its greeting or its next request (a while at
  // least); false when all work.
  bool roomForOneMore();
  void noteWaiting(uint64_t id, bool waiting);
  // Another thread takes over the socket; false when none could be started.
  bool handOnSocket();
  // No thread waits on the socket any more: it may be closed.
  void stopLeading();
  // Serves the registered connection id, then forgets and closes it.
  void serve(uint64_t id, UniqueFd fd);
  void closeListener();

  Logger& log_;
  ConnectionContext context_;
  ProgressTicker progress_;  // for every connection's long searches
  size_t maxConnections_;
  std::string socketPath_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd: requestStop() -> main loop
  struct Watch {
    int fd;
    std::function<void()> onReadable;
  };
  std::vector<Watch> watches_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex connectionsMutex_;
  std::condition_variable connectionsChanged_;
  struct Slot {
    int fd;
    // For its CLIENT_HELLO from the start, then for each next request, since
    // waitingSince.
    bool waiting = true;
    std::chrono::steady_clock::time_point waitingSince;
    bool greeted = false;  // waits are for requests from the first one on
    bool closing = false;  // closed to make room; its thread is ending
  };
  std::map<uint64_t, Slot> connections_;  // while its thread runs
  size_t closing_ = 0;                    // slots closing
  uint64_t nextId_ = 1;
  std::atomic<uint64_t> accepted_{0}, refused_{0};
  FreedMemoryRelease release_;  // after ended sessions and searches
  // Whether a thread waits on the socket, or is about to: the socket is
  // closed only once none does.
  bool leading_ = false;  // guarded by connectionsMutex_
  // An event that can come many times a second while it lasts: logged the
  // first time of a run, then once a minute.
  struct RepeatedEvent {
    uint64_t times = 0;    // in this run
    uint64_t unlogged = 0;  // since the last line, before this one
    std::chrono::steady_clock::time_point logged;
    // Counts one more; true when a line is due.
    bool due(std::chrono::steady_clock::time_point now);
  };
  // Of the thread that leads: failed accepts in a row (a run ends when one
  // works), and refusals at the limit (one run for good).
  RepeatedEvent acceptFailures_, refusalsAtLimit_;
  // Most clients make one request and hang up: a thread kept from the last
  // one serves the next without the cost of starting one.
  WorkerPool workers_{4};
};

}  // namespace trovex
