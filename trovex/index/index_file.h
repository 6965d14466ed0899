// Persistence of an Index in a single binary file.
#pragma once

#include <optional>
#include <string>

#include "trovex/index/index.h"

namespace trovex {

// Writes index to path atomically: a temporary file beside it, fsync, rename,
// fsync of the directory. Throws std::system_error / std::runtime_error on
// failure; path is then left as it was.
void saveIndex(const Index& index, const std::string& path);

// Reads a file written by saveIndex. Returns nullopt and a reason in whyNot
// for a missing, unreadable, truncated, corrupt, foreign or other-version
// file; never returns an index that fails the checks.
std::optional<Index> loadIndex(const std::string& path, std::string& whyNot);

}  // namespace trovex
