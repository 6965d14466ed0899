// The roots themselves and the mount table: what neither kind of change
// notification reports. A root may vanish, come back, or have another
// directory put in its place; a mount below a root replaces a directory's
// whole content, and one above a root may replace the root.
//
// Threads: the updater's alone. It owns the mount table's watch and what it
// remembers of each root; it changes nothing itself, and says what the
// updater is to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trovex/index/index.h"
#include "trovex/index/index_scope.h"
#include "trovex/service/mount_watch.h"

namespace trovex {

class RootWatcher {
 public:
  explicit RootWatcher(const IndexScope& scope) : scope_(scope) {}

  // Opens the mount table; false with why when it cannot be watched.
  bool watchMounts(std::string& why);
  // Poll for POLLPRI; -1 when the mount table is not watched.
  int mountsFd() const { return mounts_ ? mounts_->fd() : -1; }

  struct MountChanges {
    std::vector<std::string> relist;  // mount points below a root, entered there: their content is new
    bool aboveARoot = false;          // a root may be another directory now
  };
  MountChanges mountsChanged();

  // The device and inode of each root, taken when the roots are read in full.
  void recordRoots();

  struct RootCheck {
    std::vector<std::string> gone;  // indexed, and no longer a directory
    std::optional<std::string> rescanBecause;
  };
  // Compares each root with the index; `cause` names what prompted the look.
  RootCheck check(const Index& index, const std::string& cause);
  // A root whose entries were removed: its return is seen afresh.
  void forgetRoot(const std::string& root) { missingSeen_.erase(root); }

  bool isRoot(const std::string& path) const;

 private:
  const IndexScope& scope_;
  std::optional<MountWatch> mounts_;
  // Device and inode of each root when it was last read in full: another
  // directory put in its place is read afresh.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> identity_;
  // The change time of a root not indexed when it was last seen there: a
  // root that cannot be read is not scanned again and again.
  std::unordered_map<std::string, int64_t> missingSeen_;
};

}  // namespace trovex
