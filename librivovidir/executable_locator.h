// Finding the service executable that belongs to this library.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivovidir {

inline constexpr std::string_view kServiceExecutableName = "trovex";

// Directories searched, in order: the library's own directory, then the
// installed program directories relative to it, then every absolute entry
// of `pathVariable` (relative and empty entries are skipped: a library must
// not start whatever happens to sit in the caller's current directory).
std::vector<std::string> executableSearchDirs(std::string_view libraryDir,
                                              std::string_view pathVariable);

// True for a regular file (after following symlinks) that we may execute.
bool isRegularExecutable(const std::string& path);

// First regular executable `name` in `dirs`, or nothing.
std::optional<std::string> findExecutable(const std::vector<std::string>& dirs,
                                          std::string_view name);

// Absolute directory of the file this library was loaded from, as it was
// when it loaded; empty when the loader cannot tell.
std::string ownLibraryDirectory();

// The service executable for this process: own directory first, then PATH.
std::optional<std::string> findServiceExecutable();

// Why `path` must not be started for the user `uid`, or empty when it may:
// the file, after symlinks, and every folder above it, both as named and as
// resolved, must belong to root or to `uid`, and none may let anyone else
// write to it; so must every symlink on the way. Another user could otherwise put their program in its place.
// A folder all may write to passes when it is sticky (as /tmp is): nobody
// but its owner can replace what lies in it.
std::string untrustedExecutableReason(const std::string& path, uid_t uid);

}  // namespace rivovidir
