// Change notifications from fanotify: one mark per file system holding a
// root (needs CAP_SYS_ADMIN), so no per-directory watch and no watch limit.
// Notifications name the directory by its file handle; handles are resolved
// to paths (open_by_handle_at) and only those at or below a root are kept.
// A directory can be visible at several paths (bind mounts): each visible
// path below a root gets the change. The marks see the whole file system,
// so what happens elsewhere on it must cost no more than a look-up: handles
// are remembered (ours with their paths, foreign ones as foreign, in caches
// of bounded size), a foreign directory whose whole tree lies outside the
// index is told by that alone, and one new below it is told by its parent's
// handle. Only a directory the index covers has its path found in full.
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
  // How much the handle caches hold at most: each starts over past it.
  struct Limits {
    size_t foreignDirectories = 1u << 16;
    size_t ourPathBytes = 16u << 20;  // of the paths remembered for our directories
  };
  // What resolving handles has cost so far.
  struct Costs {
    uint64_t opened = 0;    // handles opened (a cache miss)
    uint64_t walkedUp = 0;  // directories whose path was found by walking up, a level at a time
  };

  // Throws std::system_error (EPERM without the capability, EINVAL or
  // ENOSYS on a kernel without these reports, EXDEV/EOPNOTSUPP for a file
  // system that cannot report handles).
  FanotifySource(const IndexScope& scope, Logger& log) : FanotifySource(scope, log, Limits{}) {}
  FanotifySource(const IndexScope& scope, Logger& log, Limits limits);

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
  // Directories remembered as outside the roots, and as ours.
  size_t foreignDirectories();
  size_t ourDirectories();
  Costs costs();
  // Whether the kernel keeps every notification however many wait (it may
  // drop them past a limit otherwise).
  bool unlimitedQueue() const { return unlimitedQueue_; }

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
  // What a directory is to the index.
  enum class Standing {
    kOurs,
    kForeign,      // outside it, though a root may lie below
    kForeignTree,  // outside it, and so is everything below
    kUnknown,      // gone, or could not be opened: nothing is remembered
  };
  // Paths of the directory with that handle below the roots when it is
  // ours, else null; `standing` tells which.
  const std::vector<std::string>* resolve(const std::string& key, uint64_t fsid, const void* handle,
                                          Standing& standing);
  // For a directory whose path the kernel cannot show: foreign (as a tree)
  // by its parent's handle or by an ancestor's path, or kUnknown when only
  // its full path can tell.
  Standing deepStanding(int dir, uint64_t fsid, const FileSystem& fs, const Opener& via, std::string& path);
  // The path of a directory whose parent is ours (and shows at one path),
  // by its name in its parent.
  bool pathBelowOurs(int dir, uint64_t fsid, std::string& path);
  // Where a path through the opener shows: each mount that shows it.
  std::vector<std::string> visiblePaths(const FileSystem& fs, const Opener& via, const std::string& path) const;
  Standing standingOf(const std::vector<std::string>& paths) const;
  bool holdsARoot(const std::string& path) const;
  bool showsARoot(const std::string& mountPoint) const;
  void rememberForeign(const std::string& key, bool tree);
  const std::vector<std::string>* rememberOurs(const std::string& key, std::vector<std::string> paths);
  void forgetOurs();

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
  Limits limits_;
  Costs costs_;
  bool unlimitedQueue_ = false;
  std::unordered_map<std::string, std::vector<std::string>> ours_;  // handle -> paths
  size_t ourPathBytes_ = 0;
  // Foreign handles are many where much happens outside the index: each is
  // kept as 128 bits of hash (a collision is far less likely than a
  // hardware fault), with whether its whole tree is foreign.
  struct Fingerprint {
    uint64_t a = 0, b = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  struct FingerprintHash {
    size_t operator()(const Fingerprint& f) const noexcept { return static_cast<size_t>(f.a); }
  };
  static Fingerprint fingerprintOf(const std::string& key);
  std::unordered_map<Fingerprint, bool, FingerprintHash> foreign_;
  std::string key_;  // of the handle being looked up, reused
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
