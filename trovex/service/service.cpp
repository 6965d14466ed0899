/*
 * Assembles the service and takes it through one life: construct, prepare, perhaps hand the socket
 * and lock over to a forked child, then serve until a stop is asked for. The steps must come in
 * that order, since serving relies on the signal descriptor, lock and listening socket that
 * preparation sets up. Signals and the cache timer arrive as readable descriptors on the server's
 * main loop, while requests run on connection threads that reach the index, the responder and the
 * status text through a shared context. When the loop ends, the shutdown drains clients, runs the
 * hooks, stops the live index and gives up the lock last.
 */
#include "trovex/service/service.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "protocol/messages.h"
#include "trovex/service/process_memory.h"
#include "trovex/service/service_manager_notice.h"

namespace trovex {

// The responder keeps references to index_ and cache_, and the context carries pointers to members
// and a callback on this object, so the service must stay at one address and outlive its
// connections.
Service::Service(ServiceOptions options, Logger& log)
    : options_(std::move(options)), log_(log), responder_(index_, cache_), started_(std::chrono::steady_clock::now()) {
  ConnectionContext context;
  context.index = &index_;
  context.search = &responder_;
  context.scanProgress = &scanProgress_;
  context.log = &log_;
  context.statusText = [this] { return statusText(); };
  context.announcedVersion = options_.hooks.protocolVersion.value_or(protocol::kProtocolVersion);
  context.replyDelayMs = options_.hooks.replyDelayMs;
  context.searchDelayMs = options_.hooks.searchDelayMs;
  server_ = std::make_unique<Server>(log_, std::move(context));
}

// Members go in reverse order of declaration: live_ first, then server_, whose destructor still
// calls the responder, which is declared earlier and so is still alive.
Service::~Service() = default;

Service::Prepared Service::prepare() {
  // Files we create (socket, lock, log) are for this user alone.
  ::umask(077);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals reach only the signalfd of the main loop.
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) throw std::runtime_error("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  signals_.reset(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");

  paths_ = runtimePaths();
  PrivateDirCheck dir = ensurePrivateDirectory(paths_.directory);
  if (dir.status == PrivateDirStatus::Error) throw std::runtime_error("cannot make the socket directory: " + dir.message);
  if (!dir.ok()) throw std::runtime_error("unsafe socket directory: " + dir.message);
  // The lock comes before listen(), which unlinks any socket found at the path. With the lock held
  // elsewhere we return first and leave the running instance's socket alone.
  if (lock_.tryAcquire(paths_.lock) == InstanceLock::Result::HeldElsewhere) return Prepared::AlreadyRunning;
  server_->listen(paths_.socket);
  log_.log("listening on " + paths_.socket);
  return Prepared::Listening;
}

void Service::handOver() {
  server_->handOver();
  lock_.release();  // the child's copy of the descriptor keeps the lock
}

void Service::watchSignals() {
  // Watches are added before run(), which walks the list without a lock.
  server_->addWatch(signals_.get(), [this] {
    signalfd_siginfo info{};
    // The descriptor does not block, so the loop takes every pending signal and ends when a read
    // fails for lack of more.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      log_.log(std::string("received ") + ::strsignal(static_cast<int>(info.ssi_signo)) + ", stopping");
      server_->requestStop();
    }
  });
}

void Service::watchCache() {
  cacheTimer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!cacheTimer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  // First expiry after 30 s, then every 30 s. A zero first value would disarm the timer.
  constexpr itimerspec kEvery{{30, 0}, {30, 0}};
  if (::timerfd_settime(cacheTimer_.get(), 0, &kEvery, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  server_->addWatch(cacheTimer_.get(), [this] {
    uint64_t expirations;
    // The read also clears the descriptor; left unread, it would stay readable and the main loop's
    // poll would return at once, over and over. Several missed expirations count as one tick.
    if (::read(cacheTimer_.get(), &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
    // Freed lists stay with the allocator, in the arenas of the threads
    // that made them, until they are trimmed.
    constexpr size_t kWorthTrimming = 8u << 20;
    // Idle lists are released on each tick, but memory is trimmed only when that freed at least 8
    // MiB (8 << 20 = 8388608 bytes).
    if (cache_.releaseIdle() >= kWorthTrimming) releaseFreedMemory();
    // The same timer writes the counts of complaints held back, so that a
    // burst that ended is told within a minute and a half.
    log_.flushComplaints();
  });
}

bool Service::serve(const std::function<void()>& serving) {
  // Here, not at listen: a background start forks between the two.
  log_.log("serving as pid " + std::to_string(::getpid()));
  watchSignals();
  watchCache();
  LiveIndexOptions live = options_.live;
  live.scope = options_.settings.scope;
  live.hooks = options_.hooks;
  if (options_.hooks.firstScanWaitAtStopMs)
    live.firstScanAtStop = std::chrono::milliseconds(*options_.hooks.firstScanWaitAtStopMs);
  // One value sets both intervals: 200 makes quiet and every 200 ms each.
  if (options_.hooks.saveQuietMs) live.save.quiet = live.save.every = std::chrono::milliseconds(*options_.hooks.saveQuietMs);
  if (live.storeDirectory.empty()) {
    try {
      live.storeDirectory = xdgCacheHome() + "/trovex";
    } catch (const std::exception& e) {
      log_.log(std::string("the index is not kept between runs: ") + e.what());
    }
  }
  live_ = std::make_unique<LiveIndex>(std::move(live), index_, scanProgress_, log_);
  addStatusLines([this](std::vector<std::pair<std::string, std::string>>& lines) { live_->statusLines(lines); });
  live_->start();
  if (serving) serving();
  server_->run();  // returns with the socket closed and removed

  log_.log("stopping: no new connections");
  notifyServiceManager("STOPPING=1");
  index_.abandonWaiters();
  // A timeout does not cut the shutdown short: the remaining steps still run, and the false result
  // tells the caller that threads are left.
  bool clean = server_->drainConnections(options_.drainTimeout);
  if (!clean) log_.log("connections still busy after the drain time; ending anyway");
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooksMutex_);
    // Copied so that the hooks run without the mutex: one that calls addStopHook() or statusText()
    // does not deadlock, though a hook added now is not run.
    hooks = stopHooks_;
  }
  for (const auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      log_.log(std::string("stop hook failed: ") + e.what());
    }
  }
  // Stopped even after a failed drain; the result can only turn clean to false, never back to
  // true.
  if (!live_->stop()) clean = false;  // saves the index first
  if (!live_->stopNote().empty()) lock_.leaveNote(live_->stopNote() + "\n");
  // Released only after the live index has stopped, so that a new instance cannot take over while
  // this one is still saving.
  lock_.release();
  log_.log("stopped");
  return clean;
}

void Service::addStatusLines(std::function<void(std::vector<std::pair<std::string, std::string>>&)> provider) {
  std::lock_guard lock(hooksMutex_);
  statusProviders_.push_back(std::move(provider));
}

void Service::addStopHook(std::function<void()> hook) {
  std::lock_guard lock(hooksMutex_);
  stopHooks_.push_back(std::move(hook));
}

// Gathers its figures one after another under separate locks, so they are not a snapshot of a
// single moment.
std::string Service::statusText() {
  StatusFacts f;
  f.pid = static_cast<int>(::getpid());
  f.version = options_.version;
  f.protocolVersion = options_.hooks.protocolVersion.value_or(protocol::kProtocolVersion);
  f.scope = options_.settings.scope;
  f.rootProblems = rootProblems(f.scope);
  f.ready = index_.ready();
  // live_ is null until serve() makes it; before that the report says not loading and 0 scan
  // seconds.
  f.loadingIndexFile = live_ && live_->loadingIndexFile();
  f.scannedEntries = scanProgress_.entries.load();
  f.scanErrors = scanProgress_.errors.load();
  f.scanSeconds = live_ ? live_->lastScanSeconds() : 0;
  // Until the index is ready the entry count and index memory keep their defaults. The read access
  // ends with this block, before the slower gathering below.
  if (f.ready) {
    IndexOwner::ReadAccess access = index_.read();
    f.entries = access.index().liveCount();
    f.memoryBytes = access.index().memoryUsage();
  }
  ProcessMemory held = processMemory();
  f.residentBytes = held.residentBytes;
  f.peakResidentBytes = held.peakResidentBytes;
  f.uptimeSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  f.connectionsOpen = server_->openConnections();
  f.connectionsTotal = server_->acceptedConnections();
  f.connectionsRefused = server_->refusedConnections();
  f.cachedLists = cache_.size();
  f.cachedBytes = cache_.bytes();
  {
    std::lock_guard lock(hooksMutex_);
    // Providers run with hooksMutex_ held, so they must not call addStatusLines(), addStopHook()
    // or statusText(). serve() registers one for the live index, after which the "off" line no
    // longer appears.
    for (const auto& provider : statusProviders_) provider(f.extra);
    if (statusProviders_.empty()) f.extra.emplace_back("live updates", "off");
  }
  return formatStatus(f);
}

}  // namespace trovex
