// Keeps the index true: the first index (loaded from its file, then
// reconciled with the disk, or scanned), then every change notified under
// the roots, rescans where notifications were lost, compaction, and saving.
//
// One updater thread is the only writer of the index. A helper thread does
// the long reads (a full scan, checking every directory) meanwhile, so that
// notifications keep being applied. Everything is keyed by path, never by
// entry id, so replacing the index (a rescan, a compaction) needs no
// bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/index/index_scope.h"
#include "trovex/index/scanner.h"
#include "trovex/service/change_planner.h"
#include "trovex/service/change_source.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/index_store.h"
#include "trovex/service/logger.h"
#include "trovex/service/mount_watch.h"
#include "trovex/service/system_disk.h"
#include "trovex/service/test_hooks.h"

namespace trovex {

struct LiveIndexOptions {
  IndexScope scope;
  unsigned scanThreads = 2;
  std::string storeDirectory;  // where the index file lives; empty: not kept
  std::chrono::milliseconds saveQuiet{10'000};   // save this long after the last change
  std::chrono::milliseconds saveEvery{60'000};   // and at least this often while changes go on
  std::chrono::milliseconds pollUnwatched{2'000};  // directories without a watch are checked this often
  TestHooks hooks;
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
  // Stops following changes and saves the index when it changed. False when
  // a full scan is still reading the disk: the process must then end
  // without unwinding.
  bool stop();

  // "key: value" lines for the status text.
  void statusLines(std::vector<std::pair<std::string, std::string>>& out);
  double lastScanSeconds() const { return lastScanSeconds_.load(); }
  bool loadingIndexFile() const { return loadingIndexFile_.load(); }

 private:
  struct WalkItem {
    std::string path;
    int64_t changeTime;
    bool root;
  };
  enum class Job { kNone, kFullScan, kWalk };

  void run();
  void startup();
  void serveFromList();
  void handleBatch();
  // Applies batch_, whether notified or made up.
  void applyBatch();
  // Directories mounted on or unmounted from are read again.
  void mountsChanged();
  void notificationsFailed(const std::string& why);
  // Puts every indexed directory on the list of those without a watch.
  void pollEverything();
  void applyChanges(std::vector<Change>& changes);
  void relist(std::vector<std::string> paths);
  // Reads the plans' grafts (each watched first), applies the plans, then
  // watches what the grafts brought.
  void carryOut(std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& changeTimes);
  void afterGrafts(std::vector<Plan>& plans);
  void removeRoot(const std::string& path);
  void periodic();
  // Whether each root is still the directory indexed; `cause` names what
  // prompted the look in the reason a rescan is given.
  void checkRoots(const std::string& cause);
  void recordRootIdentities();
  void watchRootDirectories();
  // The roots, and what cannot be followed below them.
  void watchRoots();
  void pollUnwatched();
  void maybeCompact();
  void maybeSave(bool now);
  bool saveSnapshot(const Index& index);  // false if it failed (and said so)
  void takeInbox();
  void noteWatch(const std::string& path, WatchResult result, const std::string& why);
  bool isExcluded(const std::string& path) const;
  void markChanged();

  // Helper-thread jobs.
  void startFullScan(const std::string& reason);
  void startWalk(bool reconcile);
  void joinHelperIfDone();
  void walk(std::vector<WalkItem> items);
  static std::vector<WalkItem> enteredDirectories(const Index& index);

  void wake();
  void retryUnreadable();

  LiveIndexOptions options_;
  IndexOwner& owner_;
  ScanProgress& firstScan_;
  Logger& log_;
  ScanOptions scanOptions_;
  ScanProgress liveScans_;
  SystemDisk disk_;
  std::optional<IndexStore> store_;

  std::unique_ptr<ChangeSource> source_;  // set once before any helper starts
  std::optional<MountWatch> mounts_;
  bool sourceFailed_ = false;
  UniqueFd wake_;
  std::thread updater_;
  std::atomic<bool> stopping_{false};
  ChangeBatch batch_;
  uint64_t batchesRead_ = 0;

  // Helper thread.
  std::thread helper_;
  std::atomic<bool> helperBusy_{false};
  std::atomic<bool> helperInScan_{false};
  std::atomic<bool> abortWalk_{false};
  Job job_ = Job::kNone;
  bool reconciling_ = false;
  std::chrono::steady_clock::time_point walkStarted_;
  // A scan that failed (out of memory, say) is tried again after a pause
  // that doubles with each failure in a row.
  std::chrono::steady_clock::time_point nextScanAllowed_;
  std::chrono::seconds scanRetryPause_{0};
  uint32_t rescansToFail_ = 0;

  // What the helper hands over, under inboxMutex_.
  std::mutex inboxMutex_;
  std::optional<Index> scanned_;
  bool scanFailed_ = false;
  std::vector<std::string> dirty_;
  std::vector<std::pair<std::string, std::string>> unwatchedFound_;
  bool walkDone_ = false;

  // Updater state.
  bool fullScanWanted_ = false;
  bool walkWanted_ = false;  // every directory's change time is to be checked (notifications were lost)
  std::string fullScanReason_;
  bool journaling_ = false;
  std::vector<Change> journal_;
  std::vector<std::string> relistQueue_;
  std::unordered_map<std::string, std::string> unwatched_;  // path -> why
  // Directories listed but not entered because they could not be opened,
  // and entered ones that could not be listed again when they changed.
  std::unordered_set<std::string> notEntered_, notRelisted_;
  std::chrono::steady_clock::time_point nextUnwatchedPoll_, nextRootCheck_, nextEntryRetry_;
  std::unordered_map<std::string, int64_t> missingRootSeen_;
  // Device and inode of each root when it was last read in full: another
  // directory put in its place is read afresh.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> rootIdentity_;
  bool unsaved_ = false;
  std::chrono::steady_clock::time_point firstUnsaved_, lastChange_;
  std::thread saver_;
  std::atomic<bool> saverBusy_{false};
  // The saver's last try failed: what it held is still unsaved.
  std::atomic<bool> saveFailed_{false};

  // For the status text.
  std::atomic<uint64_t> eventsHandled_{0}, eventsLost_{0}, overflows_{0}, changesApplied_{0};
  std::atomic<uint64_t> walkChecked_{0}, walkTotal_{0}, walkChanged_{0};
  std::atomic<uint64_t> pendingRelists_{0}, unwatchedCount_{0}, watched_{0};
  std::atomic<bool> fullScanRunning_{false};
  std::atomic<bool> loadingIndexFile_{false};
  std::atomic<double> lastScanSeconds_{0};
  mutable std::mutex statusMutex_;
  std::string kind_ = "starting";
  std::string indexFileState_;
  std::string lastSave_ = "never";
  std::string reconcileState_;
  std::string lastUnwatchedWhy_;
};

}  // namespace trovex
