// One directory read from the disk: its change time (taken before
// the listing, so a change made while listing shows as a newer time) and
// its entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovex {

struct DirectoryListing {
  int error = 0;  // errno of opening or listing; 0 when read
  int64_t changeTimeNs = 0;
  dev_t device = 0;
  std::string names;  // every name followed by a NUL
  struct Entry {
    uint32_t offset;
    uint32_t length;
    bool isDirectory;
  };
  std::vector<Entry> entries;
  std::string_view nameOf(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// follow: path may be a symbolic link to the directory (a root).
DirectoryListing listDirectory(const std::string& path, bool follow);

// Change time (st_ctime) of the directory at path in nanoseconds; false when it
// is not a directory (any more) or cannot be read.
bool directoryChangeTime(const std::string& path, bool follow, int64_t& changeTimeNs);

}  // namespace trovex
