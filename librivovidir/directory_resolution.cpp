/*
 * Makes a directory argument absolute, asking for the current directory only when the argument is
 * relative.
 */
#include "librivovidir/directory_resolution.h"

#include <unistd.h>

#include <cerrno>

namespace rivovidir {

// Shared with the service.
using trovex::resolveLexically;

std::optional<std::string> currentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Drops the zero bytes after the path, which would otherwise count in its length.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      // Linux reports an unreachable directory as "(unreachable)/...".
      if (buffer.empty() || buffer.front() != '/') return std::nullopt;
      return buffer;
    }
    // Only ERANGE means the buffer was too small; doubling from 256 bytes ends at 1 MiB.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> resolveSearchDirectory(std::string_view dir) {
  if (dir.empty()) return std::string();
  // Needs no current directory, so it works even after that was removed.
  if (dir.front() == '/') return resolveLexically("/", dir);
  std::optional<std::string> cwd = currentDirectory();
  if (!cwd) return std::nullopt;
  return resolveLexically(*cwd, dir);
}

}  // namespace rivovidir
