// Opening and stat-ing paths of any length. One call takes at most PATH_MAX
// bytes of path; a tree can be deeper than that, so longer paths are
// followed a component at a time from the longest part one call takes.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/unique_fd.h"

namespace trovex {

// open(2) of path with flags. Components past the first PATH_MAX bytes are
// opened with O_NOFOLLOW: an indexed path runs through directories, never
// links. Sets errno on failure, as open does.
UniqueFd openAnyLength(const std::string& path, int flags);

// stat(2) (follow) or lstat(2) of path; false with errno set on failure.
bool statAnyLength(const std::string& path, bool follow, struct stat& st);

}  // namespace trovex
