// The long reads of the disk, on a thread of their own, so that the updater
// goes on applying notifications meanwhile: a full scan of the roots into an
// index of its own, or the check of every entered directory against the
// change time it had when it was read.
//
// Threads: the updater starts one job at a time and joins it once the job's
// last item (ScanFinished, ScanFailed or WalkFinished) has come through the
// queue. The job's thread touches only its own data, the queue, the status
// board, the scan progress it is given, a read access of the index (the
// check) and the change source, which may be called from two threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "trovex/index/scanner.h"
#include "trovex/service/change_source.h"
#include "trovex/service/index_owner.h"
#include "trovex/service/live_status.h"
#include "trovex/service/live_work.h"
#include "trovex/service/logger.h"
#include "trovex/service/test_hooks.h"

namespace trovex {

class BackgroundReader {
 public:
  BackgroundReader(WorkQueue& queue, const ScanOptions& options, const TestHooks& hooks, Logger& log,
                   LiveStatusBoard& status);
  ~BackgroundReader();
  BackgroundReader(const BackgroundReader&) = delete;
  BackgroundReader& operator=(const BackgroundReader&) = delete;

  // Reads the roots in full; first: the service has no index yet. Posts
  // ScanFinished or ScanFailed.
  void startScan(bool first, bool failOnPurpose, ScanProgress& progress);
  // Watches (with a watch per directory) and checks every entered directory
  // of the index; posts DirectoriesChanged, DirectoriesUnwatched, and then
  // WalkFinished, also when abandoned or failed.
  void startWalk(const IndexOwner& owner, ChangeSource* source);

  // The check is moot (a full scan is wanted): it ends early.
  void abandonWalk() { abandon_.store(true); }
  // The service stops: the check ends early, and a scan's index is posted
  // without the delay of a test hook.
  void stopping() {
    stopping_.store(true);
    abandon_.store(true);
  }
  // Whether a full scan is reading the disk now.
  bool scanning() const { return scanning_.load(); }
  // Joins the job whose last item came through; detach() leaves a scan to
  // finish on its own (it reads the disk into an index of its own).
  void join();
  void detach();

 private:
  void walk(const IndexOwner& owner, ChangeSource* source);
  void walkEach(const IndexOwner& owner, ChangeSource* source, uint64_t& checked, uint64_t& changed);

  WorkQueue& queue_;
  const ScanOptions& options_;
  const TestHooks& hooks_;
  Logger& log_;
  LiveStatusBoard& status_;
  std::thread thread_;
  std::atomic<bool> scanning_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<bool> stopping_{false};
};

// Whether a directory's listing can be trusted because its change time
// still equals the one taken before it was read.
bool unchangedSince(int64_t recordedNs, int64_t nowNs);

}  // namespace trovex
