// Change notifications from fanotify: one mark per file system holding a
// root (needs CAP_SYS_ADMIN), so no per-directory watch and no watch limit.
// Notifications name the directory by its file handle; handles are resolved
// to paths (open_by_handle_at) and only those at or below a root are kept.
// The marks see the whole file system, so resolved handles are remembered:
// ours with their path, foreign ones as foreign.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/service/change_source.h"

namespace trovex {

class FanotifySource : public ChangeSource {
 public:
  // Throws std::system_error (EPERM without the capability, EINVAL or
  // ENOSYS on a kernel without these reports, EXDEV/EOPNOTSUPP for a file
  // system that cannot report handles).
  FanotifySource(const std::vector<std::string>& roots, const std::vector<std::string>& excludes, Logger& log);

  const char* kind() const override { return "fanotify"; }
  int fd() const override { return fd_.get(); }
  void readEvents(ChangeBatch& batch) override;
  bool perDirectory() const override { return false; }
  WatchResult watch(const std::string& path, bool follow, std::string& why) override;
  void forgetTree(const std::string& path) override;
  void settle() override {}
  uint64_t watchedDirectories() const override { return 0; }
  size_t fileSystems() const { return mountFds_.size(); }

 private:
  void markFileSystem(const std::string& path);
  void markMountsBelowRoots();
  void decode(const char* data, size_t size, ChangeBatch& batch);
  // Path of the directory with that handle when it is ours, else empty.
  const std::string* resolve(const std::string& key, uint64_t fsid, const void* handle);

  Logger& log_;
  std::vector<std::string> roots_;
  std::vector<std::string> excludes_;
  UniqueFd fd_;
  std::unordered_map<uint64_t, UniqueFd> mountFds_;  // by file system id: where handles are opened
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> ours_;  // handle -> path
  std::unordered_set<std::string> foreign_;
  std::vector<char> buffer_;
};

}  // namespace trovex
