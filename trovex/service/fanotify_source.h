// Change notifications from fanotify: one mark per file system holding a
// root (needs CAP_SYS_ADMIN), so no per-directory watch and no watch limit.
// Notifications name the directory by its file handle; handles are resolved
// to paths (open_by_handle_at) and only those at or below a root are kept.
// A directory can be visible at several paths (bind mounts): each visible
// path below a root gets the change. The marks see the whole file system,
// so resolved handles are remembered: ours with their paths, foreign ones as
// foreign.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/index/index_scope.h"
#include "trovex/service/change_source.h"

namespace trovex {

class FanotifySource : public ChangeSource {
 public:
  // Throws std::system_error (EPERM without the capability, EINVAL or
  // ENOSYS on a kernel without these reports, EXDEV/EOPNOTSUPP for a file
  // system that cannot report handles).
  FanotifySource(const IndexScope& scope, Logger& log);

  const char* kind() const override { return "fanotify"; }
  int fd() const override { return fd_.get(); }
  void readEvents(ChangeBatch& batch) override;
  bool perDirectory() const override { return false; }
  WatchResult watch(const std::string& path, bool follow, std::string& why) override;
  void forgetTree(const std::string& path) override;
  void settle() override {}
  uint64_t watchedDirectories() const override { return 0; }
  std::vector<std::pair<std::string, std::string>> treesNotFollowed() override;
  size_t fileSystems() const { return fileSystems_.size(); }
  // Directories remembered as outside the roots.
  size_t foreignDirectories();

 private:
  // A mount of a file system: its directory `root` shows at `point`.
  struct Mount {
    std::string root;   // within the file system; "/" for all of it
    std::string point;  // absolute path
  };
  // A mount that handles are opened against. The kernel names a directory
  // outside the mount's root just "/", so this is a mount of the whole file
  // system when one is visible. It is opened for each lookup, not kept open:
  // an open descriptor would keep the file system from being unmounted.
  struct Opener {
    Mount mount;
    int id = -1;  // of the mount; -1: the marked directory, taken as it is
    dev_t device = 0;
    ino_t rootInode = 0;
  };
  // A line of /proc/self/mountinfo.
  struct MountInfo {
    int id = -1;
    dev_t device = 0;
    Mount mount;
    std::string type;
  };
  struct FileSystem {
    dev_t device = 0;  // as stat gives it at markedAt
    std::string markedAt;
    int markedMount = -1;  // the id of the mount markedAt was on, if known
    std::vector<Opener> openers;  // one, unless no mount shows the whole file system
    std::vector<Mount> mounts;    // those that show some of the roots
    // One mount, the opener's: the path the kernel gives is the only one.
    bool direct = false;
  };

  // The id of the file system marked, none when the path is missing.
  std::optional<uint64_t> markFileSystem(const std::string& path);
  // strict: a file system below a root that cannot be marked fails it all;
  // else it is left out and its mount point noted in unmarkable_.
  void markMountsBelowRoots(bool strict);
  // Drops the file systems no longer mounted where they were marked, except
  // those just marked.
  void forgetUnmounted(const std::unordered_set<uint64_t>& marked);
  static std::vector<MountInfo> readMountTable();
  // Takes from the table where each marked file system is mounted now.
  void refreshMounts(const std::vector<MountInfo>& table);
  static bool openMount(const MountInfo& info, Opener& out);
  // The opener's mount, if it is still the one at its mount point.
  UniqueFd openOpener(const Opener& o, const FileSystem& fs) const;
  void decode(const char* data, size_t size, ChangeBatch& batch);
  // Paths of the directory with that handle below the roots when it is
  // ours, else null.
  const std::vector<std::string>* resolve(const std::string& key, uint64_t fsid, const void* handle);
  bool belowARoot(const std::string& path) const;
  bool showsARoot(const std::string& mountPoint) const;

  Logger& log_;
  IndexScope scope_;
  UniqueFd fd_;
  std::unordered_map<uint64_t, FileSystem> fileSystems_;  // by file system id
  // File systems mounted below a root that cannot be marked, by id: where,
  // and why.
  struct Unmarkable {
    std::string point;
    std::string why;
  };
  std::unordered_map<uint64_t, Unmarkable> unmarkable_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> ours_;  // handle -> paths
  std::unordered_set<std::string> foreign_;
  // A directory was moved since the mount table was read: where mounts
  // show may have changed.
  bool mountsMoved_ = false;
  int notOpened_ = 0;  // errno of a notified directory that could not be opened, for want of descriptors
  // Polled (POLLPRI) to tell whether the mount table changed since it was
  // last read because a mount could not be opened.
  UniqueFd mountTable_;
  std::vector<char> buffer_;
};

}  // namespace trovex
