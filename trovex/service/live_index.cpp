#include "trovex/service/live_index.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "trovex/index/long_path.h"
#include "trovex/index/path_list.h"
#include "trovex/service/directory_listing.h"

namespace trovex {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kRelistsPerRound = 512;
constexpr size_t kWalkFlushEvery = 256;
constexpr size_t kMaxJournal = 1u << 20;
constexpr size_t kCompactMinimum = 1024;
constexpr auto kRootCheckEvery = std::chrono::seconds(1);
constexpr auto kScanRetryFirstPause = std::chrono::seconds(2);
constexpr auto kScanRetryLongestPause = std::chrono::seconds(600);
constexpr auto kScanGapAtLeast = std::chrono::seconds(1);  // between the end of a full scan and the next

std::string wallClockNow() {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Whether a directory's listing can be trusted because its change time
// still equals the one taken before it was read. Not when that time is
// recent: a change within the same clock tick as the reading leaves the time
// as it was on file systems with coarse timestamps.
bool unchangedSince(int64_t recordedNs, int64_t nowNs) {
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  int64_t wall = static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
  constexpr int64_t kTick = 2'000'000'000;
  return nowNs == recordedNs && recordedNs < wall - kTick;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

}  // namespace

LiveIndex::LiveIndex(LiveIndexOptions options, IndexOwner& owner, ScanProgress& firstScan, Logger& log)
    : options_(std::move(options)), owner_(owner), firstScan_(firstScan), log_(log), disk_(scanOptions_, liveScans_, log) {
  scanOptions_.scope = options_.scope;
  scanOptions_.threads = options_.scanThreads;
  rescansToFail_ = options_.hooks.failRescans;
  if (!options_.storeDirectory.empty() && options_.hooks.pathList.empty())
    store_.emplace(options_.storeDirectory, options_.scope, options_.hooks.savePauseMs);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

LiveIndex::~LiveIndex() {
  if (updater_.joinable()) stop();
}

void LiveIndex::start() {
  updater_ = std::thread([this] { run(); });
}

void LiveIndex::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);  // non-blocking; a pending wake-up is enough
  (void)ignored;
}

bool LiveIndex::stop() {
  stopping_.store(true);
  abortWalk_.store(true);
  wake();
  if (updater_.joinable()) updater_.join();
  bool clean = true;
  if (helper_.joinable()) {
    if (helperInScan_.load()) {
      log_.log("scan still running; not waiting for it");
      helper_.detach();  // it only reads the disk into an index of its own
      clean = false;
    } else {
      helper_.join();
    }
  }
  if (saver_.joinable()) saver_.join();
  if (saveFailed_.exchange(false)) unsaved_ = true;
  if (store_ && unsaved_ && owner_.ready()) {
    // Nothing writes the index any more.
    const Index& view = owner_.writerView();
    if (view.removedCount() * 4 > view.size()) {
      Index compact = view.compacted();
      saveSnapshot(compact);
    } else {
      saveSnapshot(view);
    }
    unsaved_ = false;
  }
  return clean;
}

// --- the updater thread -----------------------------------------------------

void LiveIndex::run() {
  if (!options_.hooks.pathList.empty()) {
    serveFromList();
    return;
  }
  try {
    startup();
  } catch (const std::exception& e) {
    log_.log(std::string("live updates failed to start: ") + e.what());
    if (!owner_.ready()) owner_.install(Index());  // searches must not wait for ever
  }
  while (!stopping_.load()) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_.get(), POLLIN, 0};
    nfds_t sourceAt = 0, mountsAt = 0;  // 0: not polled
    if (source_ && !sourceFailed_) fds[sourceAt = n++] = {source_->fd(), POLLIN, 0};
    if (mounts_) fds[mountsAt = n++] = {mounts_->fd(), POLLPRI, 0};
    int timeout = relistQueue_.empty() ? 200 : 0;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      log_.log(std::string("live updates: poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      uint64_t count;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
    if (stopping_.load()) break;
    try {
      if (sourceAt != 0 && fds[sourceAt].revents) {
        try {
          handleBatch();
        } catch (const std::system_error& e) {
          notificationsFailed(e.what());
        }
      }
      if (mountsAt != 0 && fds[mountsAt].revents) mountsChanged();
      takeInbox();
      if (!relistQueue_.empty()) {
        size_t take = std::min(relistQueue_.size(), kRelistsPerRound);
        std::vector<std::string> chunk(std::make_move_iterator(relistQueue_.begin()),
                                       std::make_move_iterator(relistQueue_.begin() + static_cast<long>(take)));
        relistQueue_.erase(relistQueue_.begin(), relistQueue_.begin() + static_cast<long>(take));
        relist(std::move(chunk));
      }
      periodic();
    } catch (const std::exception& e) {
      log_.log(std::string("live updates: ") + e.what());
    }
  }
}

void LiveIndex::notificationsFailed(const std::string& why) {
  // Reading notifications failed for good: every directory is checked by
  // its change time from now on, as if it had no watch.
  log_.log("live updates: " + why + "; notifications off, every directory is checked every " +
           std::to_string(options_.pollUnwatched.count()) + " ms");
  sourceFailed_ = true;
  {
    std::lock_guard lock(statusMutex_);
    kind_ = "off (notifications failed)";
  }
  pollEverything();
}

void LiveIndex::pollEverything() {
  if (!owner_.ready()) return;  // again once the first index is there
  const Index& view = owner_.writerView();
  for (EntryId e = 0; e < view.size(); ++e)
    if (view.isLive(e) && view.isDirectory(e) && view.directoryChangeTime(e) != kNoChangeTime)
      unwatched_.emplace(view.pathOf(e), "no notifications");
  std::lock_guard lock(statusMutex_);
  lastUnwatchedWhy_ = "no notifications";
}

void LiveIndex::serveFromList() {
  {
    std::lock_guard lock(statusMutex_);
    kind_ = "off (index from a list)";
  }
  auto t0 = SteadyClock::now();
  try {
    if (options_.scope.roots.size() != 1) throw std::runtime_error("a path list needs exactly one root");
    Index index = loadPathList(options_.hooks.pathList, options_.scope.roots.front());
    size_t entries = index.liveCount();
    owner_.install(std::move(index));
    double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    log_.log("index from the list " + options_.hooks.pathList + ": " + std::to_string(entries) + " entries in " +
             seconds(took));
  } catch (const std::exception& e) {
    log_.log(std::string("cannot use the path list: ") + e.what());
    owner_.install(Index());  // searches must not wait for ever
  }
  while (!stopping_.load()) {
    pollfd wake{wake_.get(), POLLIN, 0};
    if (::poll(&wake, 1, -1) < 0 && errno != EINTR) break;
  }
}

void LiveIndex::startup() {
  try {
    mounts_.emplace();
  } catch (const std::exception& e) {
    log_.log(std::string("mounts below the roots show only at the next full scan: ") + e.what());
  }
  try {
    source_ = openChangeSource(options_.hooks.watcher.value_or(WatcherChoice::kAuto), options_.scope, options_.hooks.maxWatches, log_);
  } catch (const std::exception& e) {
    // Without notifications (out of inotify instances, say) every directory
    // is checked by its change time instead.
    log_.log(std::string("live updates: no notifications (") + e.what() + "); every directory is checked every " +
             std::to_string(options_.pollUnwatched.count()) + " ms");
    sourceFailed_ = true;
  }
  {
    std::lock_guard lock(statusMutex_);
    kind_ = source_ ? source_->kind() : "off (no notifications)";
  }
  if (store_) {
    if (int n = store_->removeLeftovers(); n > 0)
      log_.log("removed " + std::to_string(n) + " file(s) left by an interrupted save beside " + store_->path());
    auto t0 = SteadyClock::now();
    std::string why;
    recordRootIdentities();
    {
      std::lock_guard lock(statusMutex_);
      indexFileState_ = "loading " + store_->path();
    }
    loadingIndexFile_.store(true);
    if (options_.hooks.loadDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.hooks.loadDelayMs));
    std::optional<Index> loaded = store_->load(why);
    loadingIndexFile_.store(false);
    if (loaded) {
      size_t entries = loaded->liveCount();
      double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      {
        // Told before the index answers: a client may ask for the status
        // right after its first answer.
        std::lock_guard lock(statusMutex_);
        indexFileState_ = "loaded at start from " + store_->path() + " (" + std::to_string(entries) + " entries, " +
                          seconds(took) + ")";
      }
      owner_.install(std::move(*loaded));
      log_.log("loaded the index from " + store_->path() + ": " + std::to_string(entries) + " entries in " +
               seconds(took) + "; checking it against the disk");
      watchRoots();
      if (sourceFailed_) pollEverything();
      // What could not be opened then may open now: each is tried once
      // (other file systems' and excluded directories stay as they are).
      const Index& view = owner_.writerView();
      for (EntryId e = 0; e < view.size(); ++e)
        if (view.isLive(e) && view.isDirectory(e) && view.parentOf(e) != kNoEntry &&
            view.directoryChangeTime(e) == kNoChangeTime)
          notEntered_.insert(view.pathOf(e));
      startWalk(true);
      return;
    }
    log_.log("index file not used: " + why);
    std::lock_guard lock(statusMutex_);
    indexFileState_ = "not loaded at start: " + why;
  } else {
    std::lock_guard lock(statusMutex_);
    indexFileState_ = "not kept";
  }
  {
    std::lock_guard lock(statusMutex_);
    reconcileState_ = "not needed (full scan)";
  }
  startFullScan("first scan");
}

void LiveIndex::mountsChanged() {
  batch_.clear();
  bool aboveARoot = false;
  for (std::string& point : mounts_->changedPoints()) {
    for (const std::string& r : options_.scope.roots)
      if (!isAtOrBelow(point, r) && isAtOrBelow(r, point)) aboveARoot = true;
    // An excluded directory is never entered, unless a root lies inside it.
    if (options_.scope.classify(point) == IndexScope::Place::kInside) batch_.relist.push_back(std::move(point));
  }
  // A mount above a root puts another directory, or none, in its place.
  if (aboveARoot) checkRoots("a mount above it");
  if (batch_.relist.empty()) return;
  log_.log("mounts changed at " + std::to_string(batch_.relist.size()) + " place(s) below the roots: " +
           batch_.relist.front() + (batch_.relist.size() > 1 ? " ..." : ""));
  // fanotify marks a file system mounted since before it is read.
  watchRoots();
  applyBatch();
}

void LiveIndex::handleBatch() {
  batch_.clear();
  source_->readEvents(batch_);
  if (batch_.events == 0 && !batch_.overflow) return;
  eventsHandled_ += batch_.events;
  ++batchesRead_;
  if (options_.hooks.dropEveryNthBatch != 0 && batchesRead_ % options_.hooks.dropEveryNthBatch == 0) {
    log_.log("test hook: dropped " + std::to_string(batch_.events) + " notifications");
    eventsLost_ += batch_.events;
    batch_.changes.clear();
    batch_.directoriesGone.clear();
    batch_.relist.clear();
    batch_.overflow = true;
  }
  applyBatch();
}

void LiveIndex::applyBatch() {
  if (batch_.overflow) {
    // What was lost changed the times of the directories it happened in:
    // those are read again, not every root.
    ++overflows_;
    log_.log(std::string(source_->kind()) + " notifications were lost; checking every directory's change time");
    walkWanted_ = true;
  }
  // Something mounted or unmounted: that directory's contents are new.
  for (const std::string& dir : batch_.relist) {
    if (std::find(options_.scope.roots.begin(), options_.scope.roots.end(), dir) != options_.scope.roots.end()) {
      fullScanWanted_ = true;
      fullScanReason_ = "a mount changed at root " + dir;
      continue;
    }
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) continue;
    batch_.changes.push_back(Change{slash == 0 ? "/" : dir.substr(0, slash), dir.substr(slash + 1), true});
  }
  if (journaling_) {
    if (journal_.size() + batch_.changes.size() > kMaxJournal) {
      fullScanWanted_ = true;  // too much to replay: read everything again afterwards
      fullScanReason_ = "too many changes during a rescan";
    } else {
      journal_.insert(journal_.end(), batch_.changes.begin(), batch_.changes.end());
    }
  }
  // A root itself deleted or moved away (another directory may be in its
  // place already: the periodic check of the roots sees that).
  for (const std::string& dir : batch_.directoriesGone) {
    int64_t m;
    if (std::find(options_.scope.roots.begin(), options_.scope.roots.end(), dir) != options_.scope.roots.end() &&
        !directoryChangeTime(dir, true, m))
      removeRoot(dir);
  }
  applyChanges(batch_.changes);
}

void LiveIndex::applyChanges(std::vector<Change>& changes) {
  if (!owner_.ready() || changes.empty()) return;
  ChangePlans planned = planChanges(owner_.writerView(), std::move(changes), disk_);
  changes.clear();
  for (std::string& dir : planned.notTold) notRelisted_.insert(std::move(dir));
  carryOut(planned.plans, {});
}

void LiveIndex::carryOut(std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& changeTimes) {
  if (plans.empty() && changeTimes.empty()) return;
  const Index& view = owner_.writerView();
  for (Plan& p : plans) {
    if (p.existing != kNoEntry && view.isDirectory(p.existing) && source_) source_->forgetTree(p.path);
    if (p.op != Plan::Op::kGraft) continue;
    // The watch first: whatever is created in the directory from now on is
    // notified, whatever was there before is read.
    if (source_ && !isExcluded(p.path)) {
      std::string why;
      noteWatch(p.path, source_->watch(p.path, false, why), why);
    }
    readGraft(p, disk_);
    if (!graftEntered(p) && source_) {
      source_->forgetTree(p.path);
      unwatched_.erase(p.path);
    }
  }
  uint64_t applied = owner_.mutate([&](Index& index) { return applyPlans(index, plans, changeTimes); });
  changesApplied_ += applied;
  if (applied > 0 || !changeTimes.empty()) markChanged();
  afterGrafts(plans);
}

void LiveIndex::afterGrafts(std::vector<Plan>& plans) {
  if (!source_) return;
  // Directories below a new one were read before they had a watch: watch
  // each, then see whether it changed since it was read. Without a watch per
  // directory, only those below one the source cannot follow.
  for (Plan& p : plans) {
    if (p.op != Plan::Op::kGraft) continue;
    if (!source_->perDirectory() && !unwatched_.count(p.path)) continue;
    const Index& s = p.scratch;
    for (EntryId e = p.scratchTop + 1; e < s.size(); ++e) {
      int64_t recorded = s.directoryChangeTime(e);
      if (!s.isLive(e) || recorded == kNoChangeTime) continue;
      std::string path = s.pathOf(e);
      std::string why;
      WatchResult r = source_->watch(path, false, why);
      noteWatch(path, r, why);
      int64_t now;
      if (r != WatchResult::kGone && directoryChangeTime(path, false, now) && !unchangedSince(recorded, now))
        relistQueue_.push_back(path);
    }
  }
  source_->settle();
}

void LiveIndex::relist(std::vector<std::string> paths) {
  if (!owner_.ready()) return;
  RelistPlans planned = planRelist(owner_.writerView(), paths, disk_);
  for (std::string& path : planned.notListed) notRelisted_.insert(std::move(path));
  for (const std::string& r : planned.rootsGone) removeRoot(r);
  carryOut(planned.plans, planned.changeTimes);
}

void LiveIndex::removeRoot(const std::string& path) {
  bool removed = false;
  owner_.mutate([&](Index& index) {
    EntryId id = index.findPath(path);
    if (id != kNoEntry && index.parentOf(id) == kNoEntry && index.rootPath(id) == path) {
      index.removeEntry(id);
      removed = true;
    }
  });
  if (!removed) return;
  if (source_) {
    source_->forgetTree(path);
    source_->settle();
  }
  missingRootSeen_.erase(path);
  log_.log("root " + path + " is gone; its entries are removed until it is back");
  markChanged();
}

void LiveIndex::noteWatch(const std::string& path, WatchResult result, const std::string& why) {
  if (result == WatchResult::kOk || result == WatchResult::kGone) {
    unwatched_.erase(path);
    return;
  }
  if (unwatched_.empty())
    log_.log("cannot watch " + path + ": " + why + "; directories without a watch are checked every " +
             std::to_string(options_.pollUnwatched.count()) + " ms");
  unwatched_[path] = why;
  std::lock_guard lock(statusMutex_);
  lastUnwatchedWhy_ = why;
}

bool LiveIndex::isExcluded(const std::string& path) const {
  const std::vector<std::string>& excluded = options_.scope.excludedPaths;
  if (std::find(excluded.begin(), excluded.end(), path) != excluded.end()) return true;
  return options_.scope.excludesName(std::string_view(path).substr(path.rfind('/') + 1));
}

void LiveIndex::markChanged() {
  auto now = SteadyClock::now();
  if (!unsaved_) firstUnsaved_ = now;
  unsaved_ = true;
  lastChange_ = now;
}

void LiveIndex::takeInbox() {
  std::optional<Index> scanned;
  std::vector<std::string> dirty;
  std::vector<std::pair<std::string, std::string>> unwatched;
  bool walkDone, scanFailed;
  {
    std::lock_guard lock(inboxMutex_);
    scanned = std::move(scanned_);
    scanned_.reset();
    scanFailed = scanFailed_;
    scanFailed_ = false;
    dirty.swap(dirty_);
    unwatched.swap(unwatchedFound_);
    walkDone = walkDone_;
    walkDone_ = false;
  }
  for (const auto& [path, why] : unwatched) noteWatch(path, WatchResult::kLimit, why);
  relistQueue_.insert(relistQueue_.end(), std::make_move_iterator(dirty.begin()),
                      std::make_move_iterator(dirty.end()));
  if (scanFailed) {
    joinHelperIfDone();
    scanRetryPause_ = std::min<std::chrono::seconds>(std::max(scanRetryPause_ * 2, kScanRetryFirstPause),
                                                     kScanRetryLongestPause);
    nextScanAllowed_ = SteadyClock::now() + scanRetryPause_;
    fullScanWanted_ = true;
    fullScanReason_ = "the last scan failed";
    log_.log("the roots are read again in " + std::to_string(scanRetryPause_.count()) + " s");
    if (!scanned) {
      // The index in use stays, with what changed meanwhile.
      fullScanRunning_.store(false);
      journaling_ = false;
      std::vector<Change> journal;
      journal.swap(journal_);
      applyChanges(journal);
      job_ = Job::kNone;
    }
  } else if (scanned) {
    scanRetryPause_ = std::chrono::seconds(0);
    // Notifications lost again and again (a flood, or no descriptor to spare)
    // would otherwise keep the disk read without a break.
    auto gap = std::max<SteadyClock::duration>(kScanGapAtLeast, std::chrono::duration_cast<SteadyClock::duration>(
                                                                   std::chrono::duration<double>(2 * lastScanSeconds_.load())));
    nextScanAllowed_ = SteadyClock::now() + gap;
  }
  if (scanned) {
    joinHelperIfDone();
    size_t entries = scanned->liveCount(), bytes = scanned->memoryUsage();
    owner_.install(std::move(*scanned));
    fullScanRunning_.store(false);
    markChanged();
    log_.log("index ready: " + std::to_string(entries) + " entries, " + std::to_string(bytes) + " bytes, " +
             seconds(lastScanSeconds_.load()));
    // What changed while the disk was read, from its notifications.
    journaling_ = false;
    std::vector<Change> journal;
    journal.swap(journal_);
    applyChanges(journal);
    watchRoots();
    if (sourceFailed_) pollEverything();
    job_ = Job::kNone;
    if (source_ && source_->perDirectory() && !fullScanWanted_) startWalk(false);
  }
  if (walkDone) {
    joinHelperIfDone();
    job_ = Job::kNone;
    double took = std::chrono::duration<double>(SteadyClock::now() - walkStarted_).count();
    log_.log("checked " + std::to_string(walkChecked_.load()) + " directories " +
             (reconciling_ ? "against the index file" : "by their change times") + " in " + seconds(took) + ": " +
             std::to_string(walkChanged_.load()) + " changed");
  }
  if (reconciling_ && job_ != Job::kWalk && relistQueue_.empty()) {
    reconciling_ = false;
    std::lock_guard lock(statusMutex_);
    reconcileState_ = "done: " + std::to_string(walkChecked_.load()) + " directories checked, " +
                      std::to_string(walkChanged_.load()) + " changed";
  }
}

void LiveIndex::periodic() {
  auto now = SteadyClock::now();
  if (fullScanWanted_ && !helperBusy_.load() && now >= nextScanAllowed_) startFullScan(fullScanReason_);
  // Once the helper's last job is taken in.
  if (walkWanted_ && !fullScanWanted_ && job_ == Job::kNone && !helperBusy_.load() && owner_.ready()) {
    walkWanted_ = false;
    startWalk(false);
  }
  if (now >= nextRootCheck_) {
    nextRootCheck_ = now + kRootCheckEvery;
    checkRoots("the periodic check");
  }
  if (!unwatched_.empty() && now >= nextUnwatchedPoll_) pollUnwatched();
  for (ScanProgress* scans : {&firstScan_, &liveScans_})
    for (std::string& path : scans->takeUnreadable()) notEntered_.insert(std::move(path));
  if ((!notEntered_.empty() || !notRelisted_.empty()) && now >= nextEntryRetry_) retryUnreadable();
  maybeCompact();
  maybeSave(false);
  pendingRelists_.store(relistQueue_.size());
  unwatchedCount_.store(unwatched_.size());
  if (source_) watched_.store(source_->watchedDirectories());
}

void LiveIndex::checkRoots(const std::string& cause) {
  if (!owner_.ready() || fullScanRunning_.load() || fullScanWanted_) return;
  const Index& view = owner_.writerView();
  for (const std::string& root : options_.scope.roots) {
    EntryId id = view.findPath(root);
    bool indexed = id != kNoEntry && view.parentOf(id) == kNoEntry && view.rootPath(id) == root;
    int64_t m;
    bool present = directoryChangeTime(root, true, m);
    if (indexed && !present) {
      removeRoot(root);
    } else if (indexed) {
      struct stat st {};
      auto known = rootIdentity_.find(root);
      if (known != rootIdentity_.end() && ::stat(root.c_str(), &st) == 0 &&
          known->second != std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)) {
        fullScanWanted_ = true;
        fullScanReason_ = "root " + root + " was replaced (seen by " + cause + ")";
      }
    } else if (present) {
      // Once per state of the directory: a root that cannot be read is not
      // scanned again and again.
      auto seen = missingRootSeen_.find(root);
      if (seen != missingRootSeen_.end() && seen->second == m) continue;
      missingRootSeen_[root] = m;
      fullScanWanted_ = true;
      fullScanReason_ = "root " + root + " is there (seen by " + cause + ")";
    }
  }
}

void LiveIndex::watchRootDirectories() {
  // Directories that were seen outside the roots may be inside them now
  // (a root put in place of another): every root matters afresh.
  if (!source_ || sourceFailed_) return;
  for (const std::string& root : options_.scope.roots) {
    std::string why;
    noteWatch(root, source_->watch(root, true, why), why);
  }
}

void LiveIndex::watchRoots() {
  watchRootDirectories();
  if (!source_ || sourceFailed_) return;
  // What the source cannot follow is checked by the directories' times.
  std::vector<std::pair<std::string, std::string>> trees = source_->treesNotFollowed();
  if (trees.empty() || !owner_.ready()) return;
  const Index& view = owner_.writerView();
  // Per entry: 1 + the tree it lies in, 0 for none. Parents come before
  // their children, so one pass in id order finds them all.
  std::vector<uint32_t> treeOf(view.size(), 0);
  for (size_t t = 0; t < trees.size(); ++t)
    if (EntryId top = view.findPath(trees[t].first); top != kNoEntry) treeOf[top] = static_cast<uint32_t>(t + 1);
  for (EntryId e = 0; e < view.size(); ++e) {
    if (treeOf[e] == 0 && view.parentOf(e) != kNoEntry) treeOf[e] = treeOf[view.parentOf(e)];
    if (treeOf[e] != 0 && view.isLive(e) && view.isDirectory(e))
      noteWatch(view.pathOf(e), WatchResult::kFailed, trees[treeOf[e] - 1].second);
  }
}

void LiveIndex::recordRootIdentities() {
  rootIdentity_.clear();
  for (const std::string& root : options_.scope.roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) rootIdentity_[root] = {st.st_dev, st.st_ino};
  }
}

void LiveIndex::pollUnwatched() {
  auto t0 = SteadyClock::now();
  const Index& view = owner_.writerView();
  for (auto it = unwatched_.begin(); it != unwatched_.end();) {
    const std::string& path = it->first;
    EntryId id = view.findPath(path);
    if (id == kNoEntry || !view.isDirectory(id)) {
      it = unwatched_.erase(it);
      continue;
    }
    bool root = view.parentOf(id) == kNoEntry;
    std::string why;
    if (source_ && !sourceFailed_ && source_->watch(path, root, why) == WatchResult::kOk) {
      relistQueue_.push_back(path);  // what changed while it had no watch
      it = unwatched_.erase(it);
      continue;
    }
    int64_t m;
    if (directoryChangeTime(path, root, m) && !unchangedSince(view.directoryChangeTime(id), m)) relistQueue_.push_back(path);
    ++it;
  }
  auto took = SteadyClock::now() - t0;
  nextUnwatchedPoll_ = SteadyClock::now() + std::max<SteadyClock::duration>(options_.pollUnwatched, took * 10);
  std::lock_guard lock(statusMutex_);
  lastUnwatchedWhy_ = unwatched_.empty() ? std::string() : unwatched_.begin()->second;
}

void LiveIndex::retryUnreadable() {
  nextEntryRetry_ = SteadyClock::now() + options_.pollUnwatched;
  // The index being replaced may not hold these paths yet.
  if (!owner_.ready() || fullScanRunning_.load() || fullScanWanted_) return;
  const Index& view = owner_.writerView();
  std::vector<Plan> plans;
  for (auto it = notEntered_.begin(); it != notEntered_.end();) {
    EntryId id = view.findPath(*it);
    EntryId parent = id == kNoEntry ? kNoEntry : view.parentOf(id);
    // Gone, entered meanwhile, or a root, which has checks of its own.
    if (parent == kNoEntry || !view.isDirectory(id) || view.directoryChangeTime(id) != kNoChangeTime) {
      it = notEntered_.erase(it);
      continue;
    }
    // A change of access rights is not notified; whether it opens now is
    // the question, and it is cheap to ask.
    UniqueFd fd = openAnyLength(*it, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) {
      it = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? notEntered_.erase(it) : std::next(it);
      continue;
    }
    Plan plan;
    plan.op = Plan::Op::kGraft;
    plan.parent = parent;
    plan.parentPath = view.pathOf(parent);
    plan.existing = id;
    plan.name = std::string(view.nameOf(id));
    plan.path = *it;
    plans.push_back(std::move(plan));
    it = notEntered_.erase(it);
  }
  // What changed in these while they were shut is only known once they open.
  for (auto it = notRelisted_.begin(); it != notRelisted_.end();) {
    EntryId id = view.findPath(*it);
    if (id == kNoEntry || !view.isDirectory(id)) {
      it = notRelisted_.erase(it);
      continue;
    }
    bool root = view.parentOf(id) == kNoEntry;
    UniqueFd fd = openAnyLength(*it, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    if (!fd && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      ++it;
      continue;
    }
    if (fd) relistQueue_.push_back(*it);
    it = notRelisted_.erase(it);
  }
  carryOut(plans, {});
}

void LiveIndex::maybeCompact() {
  if (!owner_.ready()) return;
  const Index& view = owner_.writerView();
  size_t size = view.size();
  if (size < kCompactMinimum || (view.removedCount() + (size - view.orderedEnd())) * 4 <= size) return;
  // Lists taken from the old index keep it; new searches get the new one.
  size_t removed = view.removedCount();
  Index compact = view.compacted();
  size_t entries = compact.liveCount();
  owner_.install(std::move(compact));
  log_.log("compacted the index: " + std::to_string(entries) + " entries, " + std::to_string(removed) +
           " removed ones dropped");
}

void LiveIndex::maybeSave(bool now) {
  // Tried again once the quiet time has passed, as after a change.
  if (!saverBusy_.load() && saveFailed_.exchange(false)) markChanged();
  if (!store_ || !unsaved_ || saverBusy_.load() || !owner_.ready()) return;
  auto t = SteadyClock::now();
  if (!now && t - lastChange_ < options_.saveQuiet && t - firstUnsaved_ < options_.saveEvery) return;
  if (saver_.joinable()) saver_.join();
  // Written from a copy, so the disk's pace never holds up the index.
  Index snapshot = owner_.writerView().compacted();
  unsaved_ = false;
  saverBusy_.store(true);
  saver_ = std::thread([this, snap = std::move(snapshot)] {
    if (!saveSnapshot(snap)) saveFailed_.store(true);
    saverBusy_.store(false);
  });
}

bool LiveIndex::saveSnapshot(const Index& index) {
  log_.log("saving the index to " + store_->path());
  auto t0 = SteadyClock::now();
  try {
    store_->save(index);
    double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    log_.log("saved " + std::to_string(index.liveCount()) + " entries in " + seconds(took));
    std::lock_guard lock(statusMutex_);
    lastSave_ = wallClockNow() + " to " + store_->path() + " (" + std::to_string(index.liveCount()) + " entries)";
    return true;
  } catch (const std::exception& e) {
    log_.log(std::string("cannot save the index: ") + e.what());
    std::lock_guard lock(statusMutex_);
    lastSave_ = "failed at " + wallClockNow() + ": " + e.what();
    return false;
  }
}

// --- helper-thread jobs -------------------------------------------------------

void LiveIndex::joinHelperIfDone() {
  if (!helperBusy_.load() && helper_.joinable()) helper_.join();
}

void LiveIndex::startFullScan(const std::string& reason) {
  joinHelperIfDone();
  if (helperBusy_.load()) {
    abortWalk_.store(true);  // a check of every directory is moot now
    fullScanWanted_ = true;
    fullScanReason_ = reason;
    return;
  }
  fullScanWanted_ = false;
  recordRootIdentities();
  journaling_ = true;
  journal_.clear();
  // A file system that came with the change (one mounted on or above a
  // root) is marked before it is read: changes in it meanwhile go to the
  // journal instead of being missed.
  watchRootDirectories();
  fullScanRunning_.store(true);
  std::string roots;
  for (const auto& r : options_.scope.roots) roots += (roots.empty() ? "" : ", ") + r;
  log_.log("scanning " + roots + " (" + reason + ")");
  bool first = !owner_.ready();
  job_ = Job::kFullScan;
  helperBusy_.store(true);
  helperInScan_.store(true);
  bool failOnPurpose = !first && rescansToFail_ > 0;
  if (failOnPurpose) --rescansToFail_;
  helper_ = std::thread([this, first, failOnPurpose] {
    auto t0 = SteadyClock::now();
    std::optional<Index> fresh;
    bool failed = false;
    try {
      if (failOnPurpose) throw std::runtime_error("test hook: this rescan fails");
      fresh = scanTree(scanOptions_, first ? firstScan_ : liveScans_, [this](std::string_view m) { log_.log(m); });
    } catch (const std::exception& e) {
      log_.log(std::string("scan failed: ") + e.what());
      failed = true;
      // Searches must not wait for ever: answer them from an empty index.
      if (first) fresh.emplace();
    }
    helperInScan_.store(false);
    lastScanSeconds_.store(std::chrono::duration<double>(SteadyClock::now() - t0).count());
    auto release = SteadyClock::now() + std::chrono::milliseconds(first ? options_.hooks.scanDelayMs : options_.hooks.rescanDelayMs);
    while (SteadyClock::now() < release && !stopping_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      std::lock_guard lock(inboxMutex_);
      scanned_ = std::move(fresh);
      scanFailed_ = failed;
    }
    helperBusy_.store(false);
    wake();
  });
}

void LiveIndex::startWalk(bool reconcile) {
  joinHelperIfDone();
  if (helperBusy_.load()) return;
  abortWalk_.store(false);
  job_ = Job::kWalk;
  reconciling_ = reconcile;
  walkStarted_ = SteadyClock::now();
  walkChecked_.store(0);
  walkChanged_.store(0);
  walkTotal_.store(0);
  helperBusy_.store(true);
  helper_ = std::thread([this] {
    std::vector<WalkItem> items;
    {
      IndexOwner::ReadAccess access = owner_.read();
      items = enteredDirectories(access.index());
    }
    walk(std::move(items));
    {
      std::lock_guard lock(inboxMutex_);
      walkDone_ = true;
    }
    helperBusy_.store(false);
    wake();
  });
}

std::vector<LiveIndex::WalkItem> LiveIndex::enteredDirectories(const Index& index) {
  std::vector<WalkItem> items;
  for (EntryId e = 0; e < index.size(); ++e) {
    if (!index.isLive(e) || !index.isDirectory(e)) continue;
    int64_t m = index.directoryChangeTime(e);
    if (m == kNoChangeTime) continue;
    items.push_back(WalkItem{index.pathOf(e), m, index.parentOf(e) == kNoEntry});
  }
  return items;  // parents before children: ids grow downwards
}

void LiveIndex::walk(std::vector<WalkItem> items) {
  walkTotal_.store(items.size());
  bool perDirectory = source_ && source_->perDirectory();
  std::vector<std::string> dirty;
  std::vector<std::pair<std::string, std::string>> unwatched;
  auto flush = [&] {
    if (dirty.empty() && unwatched.empty()) return;
    {
      std::lock_guard lock(inboxMutex_);
      dirty_.insert(dirty_.end(), std::make_move_iterator(dirty.begin()), std::make_move_iterator(dirty.end()));
      unwatchedFound_.insert(unwatchedFound_.end(), unwatched.begin(), unwatched.end());
    }
    dirty.clear();
    unwatched.clear();
    wake();
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (abortWalk_.load() || stopping_.load()) break;
    const WalkItem& item = items[i];
    // The watch before the check: a change after the check is notified, a
    // change before it shows in the change time.
    if (perDirectory) {
      std::string why;
      WatchResult r = source_->watch(item.path, item.root, why);
      if (r == WatchResult::kLimit || r == WatchResult::kFailed) unwatched.emplace_back(item.path, why);
    }
    int64_t now;
    if (directoryChangeTime(item.path, item.root, now) && !unchangedSince(item.changeTime, now)) {
      dirty.push_back(item.path);
      ++walkChanged_;
    }
    ++walkChecked_;
    if ((i + 1) % kWalkFlushEvery == 0) flush();
  }
  flush();
}

// --- status -------------------------------------------------------------------

void LiveIndex::statusLines(std::vector<std::pair<std::string, std::string>>& out) {
  std::lock_guard lock(statusMutex_);
  std::string live = kind_;
  if (kind_ == "inotify") live += ", " + std::to_string(watched_.load()) + " directories watched";
  if (kind_ == "fanotify") live += ", whole file systems marked";
  out.emplace_back("live updates", live);
  out.emplace_back("events", std::to_string(eventsHandled_.load()) + " handled, " +
                                 std::to_string(eventsLost_.load()) + " lost, " + std::to_string(overflows_.load()) +
                                 " overflows");
  uint64_t unwatched = unwatchedCount_.load();
  std::string unwatchedText = std::to_string(unwatched);
  if (unwatched > 0)
    unwatchedText += " (" + lastUnwatchedWhy_ + "), checked every " + std::to_string(options_.pollUnwatched.count()) +
                     " ms";
  out.emplace_back("unwatched directories", unwatchedText);
  std::string pending = std::to_string(pendingRelists_.load()) + " directories";
  if (fullScanRunning_.load()) pending += ", full rescan running";
  out.emplace_back("pending rescans", pending);
  out.emplace_back("index file", indexFileState_);
  out.emplace_back("last save", lastSave_);
  std::string reconcile = reconcileState_;
  if (reconcile.empty())
    reconcile = "running: " + std::to_string(walkChecked_.load()) + " of " + std::to_string(walkTotal_.load()) +
                " directories checked, " + std::to_string(walkChanged_.load()) + " changed";
  out.emplace_back("reconciliation", reconcile);
}

}  // namespace trovex
