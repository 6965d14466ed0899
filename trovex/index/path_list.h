// Builds index content from a list of absolute paths instead of the disk:
// for benchmarks at sizes the disk cannot hold.
#pragma once

#include <string>

#include "trovex/index/index.h"

namespace trovex {

// The file holds one absolute path per line, in pre-order (a directory right
// before what lies below it), every one strictly below root. An entry is a
// directory when the next path lies below it. Throws std::runtime_error
// naming the line for an unreadable file or a path that breaks these rules.
Index loadPathList(const std::string& file, const std::string& root);

}  // namespace trovex
