/*
 * Answers the change planner by passing its questions on to the scanner's functions.
 */
#include "trovex/service/system_disk.h"

#include <sys/stat.h>

#include <cerrno>

#include "trovex/index/long_path.h"

namespace trovex {

DiskView::Kind SystemDisk::kindOf(const std::string& path) {
  struct stat st {};
  // Only these two errors show that nothing is there. Another, such as EACCES, gives kUnknown, so
  // the entry is not mistaken for a removed one.
  if (!statAnyLength(path, false, st)) return errno == ENOENT || errno == ENOTDIR ? Kind::kMissing : Kind::kUnknown;
  return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kFile;
}

DirectoryListing SystemDisk::list(const std::string& path, bool follow) { return listDirectory(path, follow); }

EntryId SystemDisk::readSubtree(Index& scratch, EntryId parent, std::string_view name) {
  return scanSubtree(scratch, parent, name, options_, progress_, [this](std::string_view m) { log_.log(m); });
}

}  // namespace trovex
