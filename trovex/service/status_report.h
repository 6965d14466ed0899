// The text `trovex status` prints: one "key: value" line per fact.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "trovex/index/index_scope.h"

namespace trovex {

struct StatusFacts {
  int pid = 0;
  std::string version;
  uint16_t protocolVersion = 0;
  IndexScope scope;
  std::vector<std::string> rootProblems;  // roots missing or not directories now
  bool ready = false;
  bool loadingIndexFile = false;  // not ready: the index file is being read
  uint64_t scannedEntries = 0;  // so far, while scanning
  uint64_t scanErrors = 0;
  double scanSeconds = 0;       // of the last complete scan
  uint64_t entries = 0;         // live entries of the current index
  uint64_t memoryBytes = 0;
  uint64_t residentBytes = 0;      // of the whole process; 0: not known
  uint64_t peakResidentBytes = 0;
  uint64_t uptimeSeconds = 0;
  uint64_t connectionsOpen = 0;
  uint64_t connectionsTotal = 0;
  uint64_t connectionsRefused = 0;  // wrong uid or over the cap
  uint64_t cachedLists = 0;
  uint64_t cachedBytes = 0;
  // Further "key: value" lines from other parts of the service (live
  // updates, saving), printed after the fixed ones in this order.
  std::vector<std::pair<std::string, std::string>> extra;
};

std::string formatStatus(const StatusFacts& facts);

}  // namespace trovex
