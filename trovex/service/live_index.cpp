#include "trovex/service/live_index.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "trovex/index/long_path.h"
#include "trovex/index/path_list.h"
#include "trovex/service/directory_listing.h"

namespace trovex {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kRelistsPerRound = 512;
constexpr size_t kMaxJournal = 1u << 20;
constexpr size_t kCompactMinimum = 1024;
constexpr int kIdlePollMs = 200;
constexpr auto kRootCheckEvery = std::chrono::seconds(1);
constexpr auto kScanRetryFirstPause = std::chrono::seconds(2);
constexpr auto kScanRetryLongestPause = std::chrono::seconds(600);
constexpr auto kScanGapAtLeast = std::chrono::seconds(1);  // between the end of a full scan and the next

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

// For std::visit over the work items.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

LiveIndex::LiveIndex(LiveIndexOptions options, IndexOwner& owner, ScanProgress& firstScan, Logger& log)
    : options_(std::move(options)),
      owner_(owner),
      firstScan_(firstScan),
      log_(log),
      disk_(scanOptions_, liveScans_, log),
      reader_(queue_, scanOptions_, options_.hooks, log, status_),
      roots_(options_.scope) {
  scanOptions_.scope = options_.scope;
  scanOptions_.threads = options_.scanThreads;
  rescansToFail_ = options_.hooks.failRescans;
  if (!options_.storeDirectory.empty() && options_.hooks.pathList.empty()) {
    store_.emplace(options_.storeDirectory, options_.scope, options_.hooks.savePauseMs);
    saver_.emplace(*store_, options_.save, log_, status_);
  }
  status_.update([&](LiveStatus& s) { s.pollUnwatched = options_.pollUnwatched; });
}

LiveIndex::~LiveIndex() {
  if (updater_.joinable()) stop();
}

void LiveIndex::start() {
  updater_ = std::thread([this] { run(); });
}

bool LiveIndex::stop() {
  queue_.post(work::Stop{});
  if (updater_.joinable()) updater_.join();
  if (job_ != Job::kNone) {
    if (reader_.scanning()) {
      log_.log("scan still running; not waiting for it");
      reader_.detach();  // it only reads the disk into an index of its own
      clean_ = false;
    } else {
      reader_.join();  // its last item is posted at once now
    }
  }
  // Nothing writes the index any more.
  if (saver_ && owner_.ready() && !saver_->saveAtStop(owner_.writerView()))
    stopNote_ = "the index could not be saved; see the log";
  return clean_;
}

void LiveIndex::statusLines(std::vector<std::pair<std::string, std::string>>& out) const {
  appendStatusLines(status_.copy(), out);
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
  while (!stopping_) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {queue_.fd(), POLLIN, 0};
    nfds_t sourceAt = 0, mountsAt = 0;  // 0: not polled
    if (source_ && !sourceFailed_) fds[sourceAt = n++] = {source_->fd(), POLLIN, 0};
    if (roots_.mountsFd() >= 0) fds[mountsAt = n++] = {roots_.mountsFd(), POLLPRI, 0};
    if (::poll(fds, n, relistQueue_.empty() ? kIdlePollMs : 0) < 0 && errno != EINTR) {
      log_.log(std::string("live updates: poll failed: ") + std::strerror(errno));
      break;
    }
    try {
      if (sourceAt != 0 && fds[sourceAt].revents) {
        ChangeBatch batch;
        try {
          source_->readEvents(batch);
          handle(work::ChangesNotified{std::move(batch)});
        } catch (const std::system_error& e) {
          notificationsFailed(e.what());
        }
      }
      if (mountsAt != 0 && fds[mountsAt].revents) handle(work::MountsChanged{});
      if (fds[0].revents) handleQueued();
      if (stopping_) break;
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
    publishStatus();
  }
}

void LiveIndex::handle(WorkItem item) {
  std::visit(Overloaded{
                 [&](work::ScanFinished& done) { scanFinished(done); },
                 [&](work::ScanFailed& failed) { scanFailed(failed); },
                 [&](work::WalkFinished& done) { walkFinished(done); },
                 [&](work::DirectoriesChanged& changed) {
                   relistQueue_.insert(relistQueue_.end(), std::make_move_iterator(changed.paths.begin()),
                                       std::make_move_iterator(changed.paths.end()));
                 },
                 [&](work::DirectoriesUnwatched& found) {
                   for (const auto& [path, why] : found.paths) noteWatch(path, WatchResult::kLimit, why);
                 },
                 [&](work::ChangesNotified& notified) { changesNotified(notified.batch); },
                 [&](work::MountsChanged&) { mountsChanged(); },
                 [&](work::Stop&) { stopRequested(); },
             },
             item);
}

void LiveIndex::handleQueued() {
  // Each item on its own: one that fails must not take the items after it
  // (a stop, a finished scan) with it, or the updater waits for ever.
  for (WorkItem& item : queue_.takeAll()) {
    try {
      handle(std::move(item));
    } catch (const std::exception& e) {
      log_.log(std::string("live updates: ") + e.what());
    }
  }
  if (firstScanAwaitDue_) {
    firstScanAwaitDue_ = false;
    awaitFirstScanAtStop();
  }
}

void LiveIndex::stopRequested() {
  if (stopping_) return;
  stopping_ = true;
  reader_.stopping();
  firstScanAwaitDue_ = true;
}

void LiveIndex::awaitFirstScanAtStop() {
  if (job_ != Job::kFullScan || owner_.ready()) return;
  // The first scan's index is saved if it ends in time: the next start then
  // answers at once from the file.
  auto until = SteadyClock::now() + options_.firstScanAtStop;
  log_.log("stopping: waiting up to " + seconds(std::chrono::duration<double>(options_.firstScanAtStop).count()) +
           " for the first scan to end");
  while (job_ == Job::kFullScan && SteadyClock::now() < until) {
    queue_.waitUntil(until);
    handleQueued();
  }
  if (job_ == Job::kFullScan) {
    log_.log("stopping before the first scan ended: nothing is saved");
    stopNote_ = "nothing was saved: the first scan had not ended";
  }
}

void LiveIndex::notificationsFailed(const std::string& why) {
  // Reading notifications failed for good: every directory is checked by
  // its change time from now on, as if it had no watch.
  log_.log("live updates: " + why + "; notifications off, every directory is checked every " +
           std::to_string(options_.pollUnwatched.count()) + " ms");
  sourceFailed_ = true;
  status_.update([](LiveStatus& s) { s.notifications = "off (notifications failed)"; });
  pollEverything();
}

void LiveIndex::pollEverything() {
  if (!owner_.ready()) return;  // again once the first index is there
  const Index& view = owner_.writerView();
  for (EntryId e = 0; e < view.size(); ++e)
    if (view.isLive(e) && view.isDirectory(e) && view.directoryChangeTime(e) != kNoChangeTime)
      unwatched_.emplace(view.pathOf(e), "no notifications");
  lastUnwatchedWhy_ = "no notifications";
}

void LiveIndex::serveFromList() {
  status_.update([](LiveStatus& s) { s.notifications = "off (index from a list)"; });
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
  while (!stopping_) {
    pollfd ready{queue_.fd(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    for (WorkItem& item : queue_.takeAll())
      if (std::holds_alternative<work::Stop>(item)) stopping_ = true;
  }
}

void LiveIndex::startup() {
  if (std::string why; !roots_.watchMounts(why))
    log_.log("mounts below the roots show only at the next full scan: " + why);
  try {
    source_ = options_.openSource ? options_.openSource()
                                  : openChangeSource(options_.hooks.watcher.value_or(WatcherChoice::kAuto),
                                                     options_.scope, options_.hooks.maxWatches, log_);
  } catch (const std::exception& e) {
    // Without notifications (out of inotify instances, say) every directory
    // is checked by its change time instead.
    log_.log(std::string("live updates: no notifications (") + e.what() + "); every directory is checked every " +
             std::to_string(options_.pollUnwatched.count()) + " ms");
    sourceFailed_ = true;
  }
  status_.update([&](LiveStatus& s) { s.notifications = source_ ? source_->kind() : "off (no notifications)"; });
  if (store_) {
    if (int n = store_->removeLeftovers(); n > 0)
      log_.log("removed " + std::to_string(n) + " file(s) left by an interrupted save beside " + store_->path());
    auto t0 = SteadyClock::now();
    std::string why;
    roots_.recordRoots();
    status_.update([&](LiveStatus& s) {
      s.indexFile = "loading " + store_->path();
      s.loadingIndexFile = true;
    });
    if (options_.hooks.loadDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.hooks.loadDelayMs));
    std::optional<Index> loaded = store_->load(why);
    status_.update([](LiveStatus& s) { s.loadingIndexFile = false; });
    if (loaded) {
      size_t entries = loaded->liveCount();
      double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      // Told before the index answers: a client may ask for the status
      // right after its first answer.
      status_.update([&](LiveStatus& s) {
        s.indexFile = "loaded at start from " + store_->path() + " (" + std::to_string(entries) + " entries, " +
                      seconds(took) + ")";
      });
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
    status_.update([&](LiveStatus& s) { s.indexFile = "not loaded at start: " + why; });
  } else {
    status_.update([](LiveStatus& s) { s.indexFile = "not kept"; });
  }
  status_.update([](LiveStatus& s) { s.reconciliation = "not needed (full scan)"; });
  startFullScan("first scan");
}

// --- work items -----------------------------------------------------------------

void LiveIndex::scanFinished(work::ScanFinished& done) {
  reader_.join();
  scanRetryPause_ = std::chrono::seconds(0);
  // Notifications lost again and again (a flood, or no descriptor to spare)
  // would otherwise keep the disk read without a break.
  nextScanAllowed_ = SteadyClock::now() + std::max<SteadyClock::duration>(
                                              kScanGapAtLeast, std::chrono::duration_cast<SteadyClock::duration>(
                                                                   std::chrono::duration<double>(2 * done.seconds)));
  size_t entries = done.index.liveCount(), bytes = done.index.memoryUsage();
  owner_.install(std::move(done.index));
  job_ = Job::kNone;
  markChanged();
  log_.log("index ready: " + std::to_string(entries) + " entries, " + std::to_string(bytes) + " bytes, " +
           seconds(done.seconds));
  // What changed while the disk was read, from its notifications.
  applyJournal();
  watchRoots();
  if (sourceFailed_) pollEverything();
  if (source_ && source_->perDirectory() && !fullScanWanted_ && !stopping_) startWalk(false);
}

void LiveIndex::scanFailed(const work::ScanFailed& failed) {
  reader_.join();
  job_ = Job::kNone;
  scanRetryPause_ =
      std::min<std::chrono::seconds>(std::max(scanRetryPause_ * 2, kScanRetryFirstPause), kScanRetryLongestPause);
  nextScanAllowed_ = SteadyClock::now() + scanRetryPause_;
  wantFullScan("the last scan failed");
  log_.log("the roots are read again in " + std::to_string(scanRetryPause_.count()) + " s");
  if (failed.first) {
    // Searches must not wait for ever: they are answered from an empty
    // index meanwhile, which is not worth saving.
    owner_.install(Index());
    journaling_ = false;
    journal_.clear();
    watchRoots();
    if (sourceFailed_) pollEverything();
  } else {
    applyJournal();  // the index in use stays, with what changed meanwhile
  }
}

void LiveIndex::walkFinished(const work::WalkFinished& done) {
  reader_.join();
  job_ = Job::kNone;
  double took = std::chrono::duration<double>(SteadyClock::now() - walkStarted_).count();
  log_.log("checked " + std::to_string(done.checked) + " directories " +
           (reconciling_ ? "against the index file" : "by their change times") + " in " + seconds(took) + ": " +
           std::to_string(done.changed) + " changed");
  if (reconciling_)
    walkSummary_ = std::to_string(done.checked) + " directories checked, " + std::to_string(done.changed) + " changed";
  // What it did not check may be stale: read from the disk.
  if (done.failed) wantFullScan("the check of the directories failed");
}

void LiveIndex::changesNotified(ChangeBatch& batch) {
  if (batch.events == 0 && !batch.overflow) return;
  eventsHandled_ += batch.events;
  ++batchesRead_;
  if (options_.hooks.dropEveryNthBatch != 0 && batchesRead_ % options_.hooks.dropEveryNthBatch == 0) {
    log_.log("test hook: dropped " + std::to_string(batch.events) + " notifications");
    eventsLost_ += batch.events;
    batch.changes.clear();
    batch.directoriesGone.clear();
    batch.relist.clear();
    batch.overflow = true;
  }
  applyBatch(batch);
}

void LiveIndex::mountsChanged() {
  RootWatcher::MountChanges changed = roots_.mountsChanged();
  // A mount above a root puts another directory, or none, in its place.
  if (changed.aboveARoot) checkRoots("a mount above it");
  if (changed.relist.empty()) return;
  log_.log("mounts changed at " + std::to_string(changed.relist.size()) + " place(s) below the roots: " +
           changed.relist.front() + (changed.relist.size() > 1 ? " ..." : ""));
  // fanotify marks a file system mounted since before it is read.
  watchRoots();
  ChangeBatch batch;
  batch.relist = std::move(changed.relist);
  applyBatch(batch);
}

void LiveIndex::applyBatch(ChangeBatch& batch) {
  if (batch.overflow) {
    // What was lost changed the times of the directories it happened in:
    // those are read again, not every root.
    ++overflows_;
    log_.log(std::string(source_->kind()) + " notifications were lost; checking every directory's change time");
    walkWanted_ = true;
  }
  // Something mounted or unmounted: that directory's contents are new.
  for (const std::string& dir : batch.relist) {
    if (roots_.isRoot(dir)) {
      wantFullScan("a mount changed at root " + dir);
      continue;
    }
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) continue;
    batch.changes.push_back(Change{slash == 0 ? "/" : dir.substr(0, slash), dir.substr(slash + 1), true});
  }
  if (journaling_) {
    if (journal_.size() + batch.changes.size() > kMaxJournal)
      wantFullScan("too many changes during a rescan");  // too much to replay: read everything again afterwards
    else
      journal_.insert(journal_.end(), batch.changes.begin(), batch.changes.end());
  }
  // A root itself deleted or moved away (another directory may be in its
  // place already: the periodic check of the roots sees that).
  for (const std::string& dir : batch.directoriesGone) {
    int64_t m;
    if (roots_.isRoot(dir) && !directoryChangeTime(dir, true, m)) removeRoot(dir);
  }
  applyChanges(batch.changes);
}

// --- changes to the index ---------------------------------------------------------

void LiveIndex::applyChanges(std::vector<Change>& changes) {
  if (!owner_.ready() || changes.empty()) return;
  ChangePlans planned = planChanges(owner_.writerView(), std::move(changes), disk_);
  changes.clear();
  for (std::string& dir : planned.notTold) notRelisted_.insert(std::move(dir));
  carryOut(planned.plans, {});
}

void LiveIndex::applyJournal() {
  journaling_ = false;
  std::vector<Change> journal;
  journal.swap(journal_);
  applyChanges(journal);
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
  roots_.forgetRoot(path);
  log_.log("root " + path + " is gone; its entries are removed until it is back");
  markChanged();
}

// --- every round ------------------------------------------------------------------

void LiveIndex::periodic() {
  auto now = SteadyClock::now();
  if (fullScanWanted_ && job_ != Job::kFullScan && now >= nextScanAllowed_) startFullScan(fullScanReason_);
  // Once the reader's last job is taken in.
  if (walkWanted_ && !fullScanWanted_ && job_ == Job::kNone && owner_.ready()) {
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
  if (reconciling_ && job_ != Job::kWalk && relistQueue_.empty()) {
    reconciling_ = false;
    status_.update([&](LiveStatus& s) { s.reconciliation = "done: " + walkSummary_; });
  }
  maybeCompact();
  if (saver_ && owner_.ready()) saver_->tick(owner_.writerView());
}

void LiveIndex::publishStatus() {
  status_.update([&](LiveStatus& s) {
    s.eventsHandled = eventsHandled_;
    s.eventsLost = eventsLost_;
    s.overflows = overflows_;
    s.pendingRelists = relistQueue_.size();
    s.unwatchedDirectories = unwatched_.size();
    s.lastUnwatchedWhy = lastUnwatchedWhy_;
    s.fullScanRunning = job_ == Job::kFullScan;
    if (source_) s.watchedDirectories = source_->watchedDirectories();
  });
}

void LiveIndex::checkRoots(const std::string& cause) {
  if (!owner_.ready() || job_ == Job::kFullScan || fullScanWanted_) return;
  RootWatcher::RootCheck check = roots_.check(owner_.writerView(), cause);
  for (const std::string& root : check.gone) removeRoot(root);
  if (check.rescanBecause) wantFullScan(*check.rescanBecause);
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
    if (directoryChangeTime(path, root, m) && !unchangedSince(view.directoryChangeTime(id), m))
      relistQueue_.push_back(path);
    ++it;
  }
  auto took = SteadyClock::now() - t0;
  nextUnwatchedPoll_ = SteadyClock::now() + std::max<SteadyClock::duration>(options_.pollUnwatched, took * 10);
  lastUnwatchedWhy_ = unwatched_.empty() ? std::string() : unwatched_.begin()->second;
}

void LiveIndex::retryUnreadable() {
  nextEntryRetry_ = SteadyClock::now() + options_.pollUnwatched;
  // The index being replaced may not hold these paths yet.
  if (!owner_.ready() || job_ == Job::kFullScan || fullScanWanted_) return;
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

void LiveIndex::noteWatch(const std::string& path, WatchResult result, const std::string& why) {
  if (result == WatchResult::kOk || result == WatchResult::kGone) {
    unwatched_.erase(path);
    return;
  }
  if (unwatched_.empty())
    log_.log("cannot watch " + path + ": " + why + "; directories without a watch are checked every " +
             std::to_string(options_.pollUnwatched.count()) + " ms");
  unwatched_[path] = why;
  lastUnwatchedWhy_ = why;
}

bool LiveIndex::isExcluded(const std::string& path) const {
  const std::vector<std::string>& excluded = options_.scope.excludedPaths;
  if (std::find(excluded.begin(), excluded.end(), path) != excluded.end()) return true;
  return options_.scope.excludesName(std::string_view(path).substr(path.rfind('/') + 1));
}

void LiveIndex::markChanged() {
  if (saver_) saver_->changed();
}

// --- the background reader's jobs ---------------------------------------------------

void LiveIndex::wantFullScan(std::string reason) {
  fullScanWanted_ = true;
  fullScanReason_ = std::move(reason);
  if (job_ == Job::kWalk) reader_.abandonWalk();  // a check of every directory is moot now
}

void LiveIndex::startFullScan(const std::string& reason) {
  if (stopping_) return;
  if (job_ != Job::kNone) {
    wantFullScan(reason);
    return;
  }
  fullScanWanted_ = false;
  roots_.recordRoots();
  journaling_ = true;
  journal_.clear();
  // A file system that came with the change (one mounted on or above a
  // root) is marked before it is read: changes in it meanwhile go to the
  // journal instead of being missed.
  watchRootDirectories();
  std::string roots;
  for (const auto& r : options_.scope.roots) roots += (roots.empty() ? "" : ", ") + r;
  log_.log("scanning " + roots + " (" + reason + ")");
  bool first = !owner_.ready();
  job_ = Job::kFullScan;
  bool failOnPurpose = !first && rescansToFail_ > 0;
  if (failOnPurpose) --rescansToFail_;
  try {
    reader_.startScan(first, failOnPurpose, first ? firstScan_ : liveScans_);
  } catch (const std::system_error& e) {
    // No thread for it (out of memory or threads): a scan that failed, tried again later.
    log_.log(std::string("scan failed: ") + e.what());
    scanFailed(work::ScanFailed{first});
  }
  publishStatus();
}

void LiveIndex::startWalk(bool reconcile) {
  if (job_ != Job::kNone || stopping_) return;
  job_ = Job::kWalk;
  reconciling_ = reconcile;
  walkStarted_ = SteadyClock::now();
  try {
    reader_.startWalk(owner_, source_.get());
  } catch (const std::system_error& e) {
    // No thread for the check: the roots are read again instead, which is
    // retried until it can run.
    job_ = Job::kNone;
    log_.log(std::string("checking the directories failed: ") + e.what());
    wantFullScan("the check of the directories could not start");
  }
}

}  // namespace trovex
