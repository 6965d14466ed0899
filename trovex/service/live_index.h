// Keeps the index true: the first index (loaded from its file, then
// reconciled with the disk, or scanned), then every change notified under
// the roots, rescans where notifications were lost, compaction, and saving.
//
// Threads and what they own (docs/live-index.md draws the whole):
//  - the updater (this class's thread) is the only writer of the index. It
//    owns everything here but the parts below, takes work from one queue and
//    handles each kind of item in one switch (handle()).
//  - the background reader's thread does the long reads (a full scan, the
//    check of every directory) and posts what it finds to the queue.
//  - the saver's thread writes a copy of the index to its file.
//  - any thread may read the status (one struct copied under one lock), and
//    the service's thread calls start() and stop().
// Everything is keyed by path, never by entry id, so replacing the index (a
// rescan, a compaction) needs no bookkeeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trovex/index/index_scope.h"
#include "trovex/index/scanner.h"
#include "trovex/service/background_reader.h"
#include "trovex/service/change_planner.h"
#include "trovex/service/change_source.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/index_saver.h"
#include "trovex/service/index_store.h"
#include "trovex/service/live_status.h"
#include "trovex/service/live_work.h"
#include "trovex/service/logger.h"
#include "trovex/service/root_watcher.h"
#include "trovex/service/system_disk.h"
#include "trovex/service/test_hooks.h"

namespace trovex {

struct LiveIndexOptions {
  IndexScope scope;
  unsigned scanThreads = 2;
  std::string storeDirectory;  // where the index file lives; empty: not kept
  IndexSaver::Timing save;
  std::chrono::milliseconds pollUnwatched{2'000};  // directories without a watch are checked this often
  // At a stop during the first scan, how long it may take to end so that
  // its index is saved.
  std::chrono::milliseconds firstScanAtStop{20'000};
  TestHooks hooks;
  // Where notifications come from; empty: inotify or fanotify, as the
  // system allows (openChangeSource). Tests give a fake.
  std::function<std::unique_ptr<ChangeSource>()> openSource;
};

class LiveIndex {
 public:
  LiveIndex(LiveIndexOptions options, IndexOwner& owner, ScanProgress& firstScan, Logger& log);
  ~LiveIndex();
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Starts the updater: the index is installed as soon as it is loaded or
  // scanned, and followed from then on.
  void start();
  // Stops following changes and saves the index when it changed; a first
  // scan under way gets its time to end first. False when a full scan is
  // still reading the disk: the process must then end without unwinding.
  bool stop();
  // After stop(): what the user should know of it ("" when all is well).
  const std::string& stopNote() const { return stopNote_; }

  // "key: value" lines for the status text.
  void statusLines(std::vector<std::pair<std::string, std::string>>& out) const;
  double lastScanSeconds() const { return status_.copy().lastScanSeconds; }
  bool loadingIndexFile() const { return status_.copy().loadingIndexFile; }

 private:
  enum class Job { kNone, kFullScan, kWalk };

  void run();
  void startup();
  void serveFromList();
  void handle(WorkItem item);
  void handleQueued();
  void scanFinished(work::ScanFinished& done);
  void scanFailed(const work::ScanFailed& failed);
  void walkFinished(const work::WalkFinished& done);
  void changesNotified(ChangeBatch& batch);
  void mountsChanged();
  void stopRequested();
  // After the batch that held the stop: a first scan's end queued behind
  // the stop is in that batch, and is handled before this waits.
  void awaitFirstScanAtStop();
  // Applies a batch, whether notified or made up.
  void applyBatch(ChangeBatch& batch);
  void notificationsFailed(const std::string& why);
  // Puts every indexed directory on the list of those without a watch.
  void pollEverything();
  void applyChanges(std::vector<Change>& changes);
  void applyJournal();
  void relist(std::vector<std::string> paths);
  // Reads the plans' grafts (each watched first), applies the plans, then
  // watches what the grafts brought.
  void carryOut(std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& changeTimes);
  void afterGrafts(std::vector<Plan>& plans);
  void removeRoot(const std::string& path);
  void periodic();
  void publishStatus();
  void checkRoots(const std::string& cause);
  void watchRootDirectories();
  // The roots, and what cannot be followed below them.
  void watchRoots();
  void pollUnwatched();
  void retryUnreadable();
  void maybeCompact();
  void noteWatch(const std::string& path, WatchResult result, const std::string& why);
  bool isExcluded(const std::string& path) const;
  void markChanged();
  void wantFullScan(std::string reason);
  void startFullScan(const std::string& reason);
  void startWalk(bool reconcile);

  LiveIndexOptions options_;
  IndexOwner& owner_;
  ScanProgress& firstScan_;
  Logger& log_;
  ScanOptions scanOptions_;
  ScanProgress liveScans_;
  SystemDisk disk_;
  LiveStatusBoard status_;
  WorkQueue queue_;
  BackgroundReader reader_;
  RootWatcher roots_;
  std::optional<IndexStore> store_;
  std::optional<IndexSaver> saver_;

  std::unique_ptr<ChangeSource> source_;  // set once before the reader starts
  bool sourceFailed_ = false;
  std::thread updater_;
  bool stopping_ = false;
  bool firstScanAwaitDue_ = false;  // set by the stop, for the end of its batch
  bool clean_ = true;
  std::string stopNote_;

  Job job_ = Job::kNone;
  bool reconciling_ = false;
  std::string walkSummary_;  // of the last check against the index file
  std::chrono::steady_clock::time_point walkStarted_;
  bool fullScanWanted_ = false;
  std::string fullScanReason_;
  bool walkWanted_ = false;  // every directory's change time is to be checked (notifications were lost)
  // A scan that failed (out of memory, say) is tried again after a pause
  // that doubles with each failure in a row.
  std::chrono::steady_clock::time_point nextScanAllowed_;
  std::chrono::seconds scanRetryPause_{0};
  uint32_t rescansToFail_ = 0;
  bool journaling_ = false;  // a full scan runs: what is notified meanwhile is replayed on its index
  std::vector<Change> journal_;
  std::vector<std::string> relistQueue_;
  std::unordered_map<std::string, std::string> unwatched_;  // path -> why
  std::string lastUnwatchedWhy_;
  // Directories listed but not entered because they could not be opened,
  // and entered ones that could not be listed again when they changed.
  std::unordered_set<std::string> notEntered_, notRelisted_;
  std::chrono::steady_clock::time_point nextUnwatchedPoll_, nextRootCheck_, nextEntryRetry_;
  uint64_t batchesRead_ = 0;
  uint64_t eventsHandled_ = 0, eventsLost_ = 0, overflows_ = 0, changesApplied_ = 0;
};

}  // namespace trovex
