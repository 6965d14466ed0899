// The disk as the change planner sees it, read with the scanner's options.
// Used by the live index's updater thread only.
#pragma once

#include "trovex/index/scanner.h"
#include "trovex/service/change_planner.h"
#include "trovex/service/logger.h"

namespace trovex {

class SystemDisk : public DiskView {
 public:
  SystemDisk(const ScanOptions& options, ScanProgress& progress, Logger& log)
      : options_(options), progress_(progress), log_(log) {}

  Kind kindOf(const std::string& path) override;
  DirectoryListing list(const std::string& path, bool follow) override;
  EntryId readSubtree(Index& scratch, EntryId parent, std::string_view name) override;

 private:
  const ScanOptions& options_;
  ScanProgress& progress_;
  Logger& log_;
};

}  // namespace trovex
