// Reading one open directory: its change time, and its entries with one
// getdents64 loop into a caller's buffer (no DIR stream, no allocation per
// entry). Shared by the scanner and the live index's listings.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trovex {

// The time of the last change to the directory's entries or to itself, in
// nanoseconds: a name added, removed or renamed in it moves it on.
inline int64_t changeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Calls onEntry(name, isDirectory) for every entry of the open directory
// `fd` but "." and "..", reading with `buffer`. An entry whose type the file
// system does not give is looked at (not followed); one gone meanwhile is
// left out. Returns 0, or the errno of a failed read (the entries before it
// were given).
template <typename OnEntry>
int readDirectoryEntries(int fd, char* buffer, size_t bufferSize, OnEntry&& onEntry) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, bufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool isDirectory;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
        isDirectory = S_ISDIR(st.st_mode);
      } else {
        isDirectory = d->d_type == DT_DIR;
      }
      onEntry(std::string_view(name, std::strlen(name)), isDirectory);
    }
  }
}

}  // namespace trovex
