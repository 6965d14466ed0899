// Saves the index to its file in the background, a while after it changed.
//
// Threads: the updater calls changed(), tick() and saveAtStop(); the saver's
// own thread, started by tick() for one save at a time, writes a compacted
// copy of the index, so that the disk's pace never holds up the updater.
// A save that fails leaves the changes unsaved: it is tried again once the
// quiet time has passed, as after a change. The saver owns its thread, its
// timing and the "last save" line of the status.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "trovex/index/index.h"
#include "trovex/service/index_store.h"
#include "trovex/service/live_status.h"
#include "trovex/service/logger.h"

namespace trovex {

class IndexSaver {
 public:
  struct Timing {
    std::chrono::milliseconds quiet{10'000};  // save this long after the last change
    std::chrono::milliseconds every{60'000};  // and at least this often while changes go on
  };

  IndexSaver(IndexStore& store, Timing timing, Logger& log, LiveStatusBoard& status);
  ~IndexSaver();
  IndexSaver(const IndexSaver&) = delete;
  IndexSaver& operator=(const IndexSaver&) = delete;

  // The index changed since it was last saved.
  void changed();
  // Starts a save of `index` when one is due and none runs.
  void tick(const Index& index);
  // Waits for a save under way, then saves `index` here if anything is
  // unsaved. False when that save failed.
  bool saveAtStop(const Index& index);

 private:
  bool save(const Index& index);  // false if it failed (and said so)

  IndexStore& store_;
  Timing timing_;
  Logger& log_;
  LiveStatusBoard& status_;
  bool unsaved_ = false;
  std::chrono::steady_clock::time_point firstUnsaved_, lastChange_;
  std::thread thread_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> failed_{false};  // the last save failed: what it held is still unsaved
};

}  // namespace trovex
