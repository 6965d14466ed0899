// The trovex command line: what to do, and the options of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trovex {

enum class CommandMode { Run, Status, Stop, Help, Version };

struct CommandLine {
  CommandMode mode = CommandMode::Run;
  bool foreground = false;
  std::vector<std::string> roots;     // as given; may be relative
  std::vector<std::string> excludes;  // as given; may be relative
  std::optional<std::string> configFile;
  // Test hooks, never needed in use: announce another protocol version in the
  // greeting; stall before answering each FIND; make each search take
  // longer (with PROGRESS meanwhile); hold the first index back after its
  // scan (so clients can be seen waiting for it), or each later one (so
  // changes can be made while a rescan is under way); fail the first N
  // rescans.
  std::optional<uint16_t> testProtocolVersion;
  uint32_t testReplyDelayMs = 0;
  uint32_t testSearchDelayMs = 0;
  uint32_t testScanDelayMs = 0;
  uint32_t testRescanDelayMs = 0;
  uint32_t testFailRescans = 0;
  // More test hooks, for live updates: which notifications to use
  // ("inotify", "fanotify", or "none" to check every directory by its
  // change time instead); drop every Nth batch of notifications as an
  // overflow would; allow only N watches; pause N ms inside each save before
  // the new file replaces the old; save N ms after the last change.
  std::string testWatcher;
  uint32_t testDropEvents = 0;
  uint32_t testMaxWatches = 0;
  uint32_t testSavePauseMs = 0;
  std::optional<uint32_t> testSaveQuietMs;
  // Benchmark hook: index the paths listed in this file (below the one
  // --root) instead of the disk, and follow nothing.
  std::string testLoadList;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace trovex
