// The trovex service assembled: socket directory, instance lock, listening
// socket, the first scan in the background, the main loop and a clean stop.
//
// The index itself is kept by LiveIndex (loading, scanning, live updates,
// saving). addStatusLines() adds lines to `trovex status`, and addStopHook()
// runs work after the last client is served and before the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/runtime_paths.h"
#include "trovex/index/scanner.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/instance_lock.h"
#include "trovex/service/live_index.h"
#include "trovex/service/logger.h"
#include "trovex/service/result_cache.h"
#include "trovex/service/search_responder.h"
#include "trovex/service/server.h"
#include "trovex/service/service_settings.h"
#include "trovex/service/status_report.h"
#include "trovex/service/test_hooks.h"

namespace trovex {

struct ServiceOptions {
  ServiceSettings settings;
  std::string version;               // of the program, for status
  TestHooks hooks;
  // Following changes and the index file. Its roots, excludes and hooks come
  // from `settings` and `hooks`; an empty store directory means
  // $XDG_CACHE_HOME/trovex.
  LiveIndexOptions live;
  std::chrono::milliseconds drainTimeout{10'000};
};

class Service {
 public:
  enum class Prepared { Listening, AlreadyRunning };

  Service(ServiceOptions options, Logger& log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Blocks SIGTERM/SIGINT (they are read by the main loop), makes and checks
  // the socket directory, takes the instance lock and listens. Starts no
  // thread, so the process may fork afterwards. Throws std::runtime_error with
  // a message for the user.
  Prepared prepare();

  // In the parent after detaching: lets go of the socket and the lock without
  // removing anything; the child owns them now.
  void handOver();

  // Starts the first scan and runs the main loop until SIGTERM, SIGINT or a
  // STOP request; `serving` is called once the loop is about to run. Then
  // stops accepting, lets open requests finish, runs the stop hooks, removes
  // the socket and releases the lock. Returns false when a thread (a scan in
  // progress, a stuck client) is still running: the caller must then end the
  // process without unwinding (std::_Exit).
  bool serve(const std::function<void()>& serving);

  IndexOwner& index() { return index_; }
  Server& server() { return *server_; }
  Logger& log() { return log_; }
  const ServiceOptions& options() const { return options_; }
  void addStatusLines(std::function<void(std::vector<std::pair<std::string, std::string>>&)> provider);
  void addStopHook(std::function<void()> hook);

  std::string statusText();

 private:
  void watchSignals();
  // A timer that lets idle cached lists go and hands what they freed back
  // to the system: an idle service would otherwise hold them for good.
  void watchCache();

  ServiceOptions options_;
  Logger& log_;
  RuntimePaths paths_;
  InstanceLock lock_;
  IndexOwner index_;
  ResultCache cache_;
  SearchResponder responder_;
  ScanProgress scanProgress_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LiveIndex> live_;
  UniqueFd signals_;
  UniqueFd cacheTimer_;
  std::chrono::steady_clock::time_point started_;
  std::mutex hooksMutex_;
  std::vector<std::function<void(std::vector<std::pair<std::string, std::string>>&)>> statusProviders_;
  std::vector<std::function<void()>> stopHooks_;
};

}  // namespace trovex
