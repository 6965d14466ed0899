// Where file-change notifications come from: inotify (a watch per directory)
// or fanotify (a mark per file system). Both report "the entry `name` of
// directory `directory` may have changed"; what it is now is read from the
// disk by the caller, so merged, reordered or stale notifications still end
// in the truth.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/path_below.h"
#include "trovex/index/index_scope.h"
#include "trovex/service/logger.h"

namespace trovex {

struct Change {
  std::string directory;  // absolute path, as the index spells it
  std::string name;
  // Created or moved in: a directory found there is read afresh even when
  // the index has one of that name (its contents are new).
  bool appeared = false;
};

struct ChangeBatch {
  std::vector<Change> changes;
  // Directories that are gone or were moved away themselves (a root is
  // known to be gone only this way).
  std::vector<std::string> directoriesGone;
  // Directories whose contents must be listed again (something was mounted
  // or unmounted there).
  std::vector<std::string> relist;
  bool overflow = false;  // notifications were lost: nothing below the roots can be trusted
  uint64_t events = 0;    // notifications read that concern the roots
  void clear() {
    changes.clear();
    directoriesGone.clear();
    relist.clear();
    overflow = false;
    events = 0;
  }
};

enum class WatchResult {
  kOk,
  kGone,     // not a directory (any more)
  kLimit,    // the per-user watch limit is reached
  kFailed,   // another reason (permission)
};

// Safe to call from two threads: the updater reads notifications and places
// watches, a helper thread places watches while it checks directories.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;

  virtual const char* kind() const = 0;
  // Readable when notifications are waiting; non-blocking.
  virtual int fd() const = 0;
  // Appends what is waiting now (up to a few large reads) to batch.
  virtual void readEvents(ChangeBatch& batch) = 0;
  // One watch per directory: watch() is needed for each directory before it
  // is listed or checked; otherwise watch() only says the directory matters,
  // and fails for one it cannot follow (then, so do those below it).
  virtual bool perDirectory() const = 0;
  // Starts watching the directory at path, which is about to be listed or
  // checked. follow: path may be a symbolic link to it (a root).
  virtual WatchResult watch(const std::string& path, bool follow, std::string& why) = 0;
  // The directory at path and everything below it are no longer indexed
  // there (removed, moved, replaced). Watches of directories that turn up
  // again by the next settle() are kept.
  virtual void forgetTree(const std::string& path) = 0;
  // Ends watches forgotten and not placed again since the last call.
  virtual void settle() = 0;
  virtual uint64_t watchedDirectories() const = 0;
  // Without a watch per directory: the trees below the roots that are not
  // followed, with why, to be checked by their directories' times instead.
  virtual std::vector<std::pair<std::string, std::string>> treesNotFollowed() { return {}; }
};

// kNone: no notifications at all (a test hook for the fallback of checking
// every directory).
enum class WatcherChoice { kAuto, kInotify, kFanotify, kNone };

// fanotify when allowed (CAP_SYS_ADMIN) and wanted, else inotify, for what
// scope covers. Throws std::runtime_error when neither can be set up (or
// kNone is asked for).
std::unique_ptr<ChangeSource> openChangeSource(WatcherChoice choice, const IndexScope& scope, uint64_t maxWatches,
                                               Logger& log);

}  // namespace trovex
