/*
 * Finds out what happened to the roots and reports it. mountsChanged sorts changed mount points by
 * where they lie, and check compares each root on disk with the index and with the identities
 * recordRoots stored. Without a stored identity, a replaced root is not noticed.
 */
#include "trovex/service/root_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/path_below.h"
#include "trovex/service/directory_listing.h"

namespace trovex {

bool RootWatcher::watchMounts(std::string& why) {
  try {
    // If this throws, mounts_ stays empty and mountsChanged reports nothing.
    mounts_.emplace();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

RootWatcher::MountChanges RootWatcher::mountsChanged() {
  MountChanges out;
  if (!mounts_) return out;
  for (std::string& point : mounts_->changedPoints()) {
    // With root /a/b, a mount at /a sets aboveARoot; one at /a/b itself does not.
    for (const std::string& r : scope_.roots)
      if (!isAtOrBelow(point, r) && isAtOrBelow(r, point)) out.aboveARoot = true;
    // An excluded directory is never entered, unless a root lies inside it.
    if (scope_.classify(point) == IndexScope::Place::kInside) out.relist.push_back(std::move(point));
  }
  return out;
}

void RootWatcher::recordRoots() {
  identity_.clear();
  for (const std::string& root : scope_.roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) identity_[root] = {st.st_dev, st.st_ino};
  }
}

RootWatcher::RootCheck RootWatcher::check(const Index& index, const std::string& cause) {
  RootCheck out;
  for (const std::string& root : scope_.roots) {
    EntryId id = index.findPath(root);
    // Being in the index is not enough: a root found only as an entry below another root has a
    // parent and counts as not indexed.
    bool indexed = id != kNoEntry && index.parentOf(id) == kNoEntry && index.rootPath(id) == root;
    int64_t m;
    bool present = directoryChangeTime(root, true, m);
    if (indexed && !present) {
      out.gone.push_back(root);
    } else if (indexed) {
      struct stat st {};
      auto known = identity_.find(root);
      if (known != identity_.end() && ::stat(root.c_str(), &st) == 0 &&
          known->second != std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino))
        out.rescanBecause = "root " + root + " was replaced (seen by " + cause + ")";
    } else if (present) {
      auto seen = missingSeen_.find(root);
      // A first sighting at change time 100 asks for a rescan, the next at 100 is skipped, and one
      // at 130 asks again.
      if (seen != missingSeen_.end() && seen->second == m) continue;
      missingSeen_[root] = m;
      out.rescanBecause = "root " + root + " is there (seen by " + cause + ")";
    }
  }
  return out;
}

bool RootWatcher::isRoot(const std::string& path) const {
  return std::find(scope_.roots.begin(), scope_.roots.end(), path) != scope_.roots.end();
}

}  // namespace trovex
