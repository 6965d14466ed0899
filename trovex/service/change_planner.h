// Decides what to change in the index for a batch of notified changes or for
// directories to list again, by looking at the disk through a DiskView; then
// applies those decisions. Every function here is plain: what it reads is
// its arguments, so that tests run it against an index and a fake disk.
//
// The decisions are taken without the writer lock (reading the disk is
// slow); only applyPlans() mutates, and it is quick. Plans name their parent
// by id and by path: an id still live when they are applied is the
// directory they were planned for, as nothing else writes meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trovex/index/index.h"
#include "trovex/service/change_source.h"
#include "trovex/service/directory_listing.h"

namespace trovex {

// What the planner may ask the disk.
class DiskView {
 public:
  virtual ~DiskView() = default;

  enum class Kind { kMissing, kFile, kDirectory, kUnknown };  // kUnknown: cannot tell now (shut, say)
  // The entry at path itself (a symbolic link is a file).
  virtual Kind kindOf(const std::string& path) = 0;
  // follow: path may be a symbolic link to the directory (a root).
  virtual DirectoryListing list(const std::string& path, bool follow) = 0;
  // Reads the entry `name` of the directory at scratch's root `parent`, and
  // all below it, into scratch. Returns its id, or kNoEntry when it is gone.
  virtual EntryId readSubtree(Index& scratch, EntryId parent, std::string_view name) = 0;
};

// One change to make to the index.
struct Plan {
  enum class Op { kNone, kRemove, kAddFile, kGraft };
  Op op = Op::kNone;
  EntryId parent = kNoEntry;
  std::string parentPath;
  EntryId existing = kNoEntry;  // the entry of that name now, if any: replaced or removed
  std::string name;
  std::string path;
  // kGraft, once read: the subtree from the disk, below a root standing for the parent.
  Index scratch;
  EntryId scratchTop = kNoEntry;
};

struct ChangePlans {
  std::vector<Plan> plans;
  // Directories in which a change could not be told (a directory on the way
  // is shut): each is listed again once it opens.
  std::vector<std::string> notTold;
};

// Plans for notified changes. Only directories the index entered count (not
// excluded ones, other file systems' or whatever a file-system-wide mark
// sees elsewhere), and a root inside another is never planned as a child of
// the outer one. Many notifications of one entry come to one look at the
// disk, and nothing inside a directory to be read afresh is planned apart
// (but what lies in another root inside it, which that read leaves out).
ChangePlans planChanges(const Index& index, std::vector<Change> changes, DiskView& disk);

struct RelistPlans {
  std::vector<Plan> plans;
  // Each directory listed, with the change time taken before its listing.
  std::vector<std::pair<EntryId, int64_t>> changeTimes;
  std::vector<std::string> rootsGone;
  std::vector<std::string> notListed;  // would not open (shut, say): tried again later
};

// Plans that make each of these directories hold what the disk lists now.
RelistPlans planRelist(const Index& index, const std::vector<std::string>& paths, DiskView& disk);

// Reads a kGraft plan's subtree; turns the plan into a removal (gone
// meanwhile) or a file (a file now) when the disk says so. Whatever is made
// in the directory from the moment this starts must already be notified.
void readGraft(Plan& plan, DiskView& disk);

// Whether the grafted directory was entered (it may be unreadable, or on a
// file system or below a path that is not entered).
bool graftEntered(const Plan& plan);

// Makes the plans and the change times true in the index; returns how many
// plans changed something.
uint64_t applyPlans(Index& index, std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& changeTimes);

}  // namespace trovex
