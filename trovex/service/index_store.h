// Where the index is kept between runs: one file per set of roots and
// excludes, "<cache>/trovex/index-<key>", written atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trovex/index/index.h"
#include "trovex/index/index_scope.h"

namespace trovex {

class IndexStore {
 public:
  // directory: where the files live ($XDG_CACHE_HOME/trovex). pauseMs: test
  // hook, a stop between writing the new file and putting it in place.
  IndexStore(std::string directory, const IndexScope& scope, uint32_t pauseMs = 0);

  const std::string& path() const { return path_; }

  // The saved index, or nullopt with the reason: missing, unreadable,
  // damaged, or holding other roots than these.
  std::optional<Index> load(std::string& whyNot) const;

  // Writes index beside the file, then renames it over the file: a save cut
  // short at any point leaves the previous file whole. Creates the
  // directory. A directory standing in the file's place is moved aside
  // (never deleted: it is not ours to judge); returns its new name then,
  // else "". Throws std::system_error / std::runtime_error.
  std::string save(const Index& index) const;

  // Removes what a save cut short left beside the file; returns how many.
  int removeLeftovers() const;

 private:
  std::string directory_;
  std::string path_;
  std::vector<std::string> roots_;
  uint32_t pauseMs_;
};

// A short stable name for what a scope covers (the order of its lists does
// not matter): 16 hexadecimal digits.
std::string settingsKey(const IndexScope& scope);

}  // namespace trovex
