// Turning the caller's directory arguments into the absolute form the
// service expects, without touching the file system.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/lexical_path.h"

namespace rivovidir {

// The process's current directory, or nothing when it cannot be named
// (removed, or unreachable from the root).
std::optional<std::string> currentDirectory();

// A search directory argument as the service wants it: empty stays empty,
// anything else resolved against the current directory. Nothing when a
// relative path is given and the current directory cannot be named.
std::optional<std::string> resolveSearchDirectory(std::string_view dir);

}  // namespace rivovidir
