// Change notifications from inotify: one watch per indexed directory, each
// known by the path it was placed at.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/service/change_source.h"

namespace trovex {

class InotifySource : public ChangeSource {
 public:
  // maxWatches: a lower limit than the kernel's (test hook); 0 for none.
  // Throws std::system_error when inotify cannot be opened.
  explicit InotifySource(uint64_t maxWatches);

  const char* kind() const override { return "inotify"; }
  int fd() const override { return fd_.get(); }
  void readEvents(ChangeBatch& batch) override;
  bool perDirectory() const override { return true; }
  WatchResult watch(const std::string& path, bool follow, std::string& why) override;
  void forgetTree(const std::string& path) override;
  void settle() override;
  uint64_t watchedDirectories() const override;

 private:
  void decode(const char* data, size_t size, ChangeBatch& batch);
  // inotify_add_watch for a path of any length; -1 with errno set on failure.
  int addWatch(const std::string& path, bool follow);
  // Drops the watch's tables entirely (the kernel removed it).
  void unmapLocked(int wd);
  // Takes path off wd; a wd left at no path is forgotten.
  void detachLocked(const std::string& path, int wd);
  // Takes off wd its paths that no longer show the directory watched at
  // `watched`.
  void dropStaleLocked(int wd, const std::string& watched);
  static bool sameDirectory(const std::string& a, const std::string& b);

  UniqueFd fd_;
  uint64_t maxWatches_;
  mutable std::mutex mutex_;
  std::unordered_map<int, std::string> pathOf_;
  // The other paths of a directory shown at several (bind mounts); rare.
  std::unordered_map<int, std::vector<std::string>> alsoAt_;
  std::map<std::string, int> wdAt_;  // ordered: a subtree is one range
  std::unordered_set<int> forgotten_;  // unmapped, still placed in the kernel
  std::vector<char> buffer_;
};

}  // namespace trovex
