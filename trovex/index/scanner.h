// Builds index content from the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "trovex/index/index.h"
#include "trovex/index/index_scope.h"

namespace trovex {

struct ScanOptions {
  IndexScope scope;  // roots always entered, whatever their file system; excludes listed but not entered
  unsigned threads = 2;
};

struct ScanProgress {
  std::atomic<uint64_t> entries{0}, directories{0}, errors{0};

  // Directories below a root that could not be opened (access denied, or
  // gone between their listing and their opening): listed, not entered,
  // and worth another try once that may have changed.
  void noteUnreadable(std::string path);
  std::vector<std::string> takeUnreadable();

 private:
  std::mutex unreadableMutex_;
  std::vector<std::string> unreadable_;
};

// May be called from worker threads, one call at a time.
using ScanLog = std::function<void(std::string_view message)>;

// Reads every root into a new index. Symlinks are indexed, never followed;
// directories on excluded file systems below a root are listed but not
// entered; unreadable or vanishing directories are logged and skipped.
// Directories' change times are recorded. Roots that are missing or not
// directories are logged and left out.
Index scanTree(const ScanOptions& options, ScanProgress& progress, const ScanLog& log);

struct ScannedDirectory;

// An entry and, for a directory, everything below it, read from the disk by
// readSubtree() and not yet in any index.
class ScannedSubtree {
 public:
  // False when nothing was at the path (or it is a root of its own).
  bool exists() const { return exists_; }
  bool isDirectory() const { return isDirectory_; }
  const std::string& path() const { return path_; }

 private:
  friend ScannedSubtree readSubtree(const std::string&, const ScanOptions&, ScanProgress&, const ScanLog&);
  friend EntryId insertSubtree(Index&, EntryId, std::string_view, ScannedSubtree&&);
  std::string path_;
  bool exists_ = false;
  bool isDirectory_ = false;
  std::shared_ptr<ScannedDirectory> tree_;  // set for a directory that was entered
};

// The slow half of scanSubtree: reads the entry at absolutePath and all below
// it without touching an index, so that it can run without the writer lock.
ScannedSubtree readSubtree(const std::string& absolutePath, const ScanOptions& options, ScanProgress& progress,
                           const ScanLog& log);
// The quick half: replaces the child `name` of the live directory `parent`
// by what was read (an existing child of that name is removed first).
// Returns its id, or kNoEntry when the subtree did not exist. Throws
// std::invalid_argument when parent is not a live directory.
EntryId insertSubtree(Index& index, EntryId parent, std::string_view name, ScannedSubtree&& subtree);

// (Re)reads the entry `name` of the live directory `parent` from the disk:
// an existing child of that name is removed, then the entry is added again
// with, if it is a directory, everything below it. Returns its new id, or
// kNoEntry when it no longer exists on the disk. Reads the disk while it
// holds the index: readSubtree() + insertSubtree() split the two.
EntryId scanSubtree(Index& index, EntryId parent, std::string_view name, const ScanOptions& options,
                    ScanProgress& progress, const ScanLog& log);

}  // namespace trovex
