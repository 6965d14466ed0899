/*
 * Reads a directory's change time, device and entries through one descriptor, so that they
 * describe the same directory even if the path is renamed meanwhile.
 */
#include "trovex/service/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/directory_reader.h"
#include "common/unique_fd.h"
#include "trovex/index/long_path.h"

namespace trovex {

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
  out.error = readDirectoryEntries(fd.get(), buffer, sizeof buffer, [&out](std::string_view name, bool isDirectory) {
    // The offset is taken before the name is appended: after "ab" and its NUL, the next entry
    // starts at 3. Offsets stay valid when `names` grows and moves its storage, as pointers would
    // not.
    out.entries.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(name.size()), isDirectory});
    out.names.append(name).push_back('\0');
  });
  return out;
}

bool directoryChangeTime(const std::string& path, bool follow, int64_t& changeTimeNs) {
  struct stat st {};
  if (!statAnyLength(path, follow, st) || !S_ISDIR(st.st_mode)) return false;
  changeTimeNs = changeTimeOf(st);
  return true;
}

}  // namespace trovex
