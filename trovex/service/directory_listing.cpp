/*
 * Reads a directory through one open descriptor, packing the names into a single string that the
 * entries index by offset and length. A failure is returned as an errno in the result, not thrown.
 * directoryChangeTime gets the same time from a stat alone, for comparing without listing.
 */
#include "trovex/service/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "trovex/index/long_path.h"

namespace trovex {

namespace {
int64_t changeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
}  // namespace

DirectoryListing listDirectory(const std::string& path, bool follow) {
  DirectoryListing out;
  UniqueFd fd = openAnyLength(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!fd) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.changeTimeNs = changeTimeOf(st);
  out.device = st.st_dev;
  char buffer[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Entries read so far stay in the result, so callers must look at error first.
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length; stepping on before the skips below keeps each `continue` from
      // looping on the same record.
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool isDir;
      // Some file systems do not report a type. The stat does not follow links, so a link to a
      // directory is not a directory.
      if (d->d_type == DT_UNKNOWN) {
        struct stat cst {};
        if (::fstatat(fd.get(), name, &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
        isDir = S_ISDIR(cst.st_mode);
      } else {
        isDir = d->d_type == DT_DIR;
      }
      size_t len = std::strlen(name);
      // The offset is taken before the append: "ab" then "c" get offsets 0 and 3.
      out.entries.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(len), isDir});
      out.names.append(name, len + 1);
    }
  }
  return out;
}

bool directoryChangeTime(const std::string& path, bool follow, int64_t& changeTimeNs) {
  struct stat st {};
  if (!statAnyLength(path, follow, st) || !S_ISDIR(st.st_mode)) return false;
  changeTimeNs = changeTimeOf(st);
  return true;
}

}  // namespace trovex
