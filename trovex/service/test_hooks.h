// Hooks that let tests bring about states a user cannot arrange on demand:
// a slow or failing scan, lost notifications, few watches, a slow save. Set
// in one place, from the --test-* options (see command_line.cpp), and passed
// as one value to the parts that read them. Their defaults change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trovex/service/change_source.h"

namespace trovex {

struct TestHooks {
  // The greeting announces this protocol version instead of the real one.
  std::optional<uint16_t> protocolVersion;
  // Each FIND waits this long before its answer; each search takes this much
  // longer, with PROGRESS meanwhile.
  uint32_t replyDelayMs = 0;
  uint32_t searchDelayMs = 0;
  // The first scanned index is held back this long (clients are seen waiting
  // for it), and each later one (changes can be made while a rescan runs).
  uint32_t scanDelayMs = 0;
  uint32_t rescanDelayMs = 0;
  uint32_t failRescans = 0;  // the first N rescans fail
  uint32_t loadDelayMs = 0;  // reading the index file at the start takes this much longer
  // Which notifications to use; kNone checks every directory by its change time.
  std::optional<WatcherChoice> watcher;
  // Every Nth batch of notifications is dropped, as an overflow would.
  uint32_t dropEveryNthBatch = 0;
  uint64_t maxWatches = 0;   // fewer watches than the kernel allows; 0: its limit
  uint32_t savePauseMs = 0;  // a save pauses between writing and renaming
  // Saved this long after the last change (and at least this often).
  std::optional<uint32_t> saveQuietMs;
  // A stop waits this long for the first scan to end, to save its index.
  std::optional<uint32_t> firstScanWaitAtStopMs;
  // Benchmarks: the index comes from this list of paths below the one root
  // instead of the disk; nothing is followed, loaded or saved.
  std::string pathList;
};

}  // namespace trovex
