// What the live index tells `trovex status`: one struct, written by the
// updater, the background reader and the saver, each under the board's one
// lock, and copied whole under it by whoever asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trovex {

struct LiveStatus {
  std::string notifications = "starting";  // the change source's kind, or why there is none
  uint64_t watchedDirectories = 0;
  uint64_t eventsHandled = 0, eventsLost = 0, overflows = 0;
  uint64_t unwatchedDirectories = 0;
  std::string lastUnwatchedWhy;
  std::chrono::milliseconds pollUnwatched{0};
  uint64_t pendingRelists = 0;
  bool fullScanRunning = false;
  double lastScanSeconds = 0;
  bool loadingIndexFile = false;  // at the start
  std::string indexFile;          // how the index file was used at start
  std::string lastSave = "never";
  std::string reconciliation;     // empty while the check against the disk runs
  uint64_t walkChecked = 0, walkTotal = 0, walkChanged = 0;
};

class LiveStatusBoard {
 public:
  // Runs f(LiveStatus&) under the lock.
  template <typename F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    std::forward<F>(f)(status_);
  }
  LiveStatus copy() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  LiveStatus status_;
};

// The "key: value" lines of the status text.
void appendStatusLines(const LiveStatus& status, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace trovex
