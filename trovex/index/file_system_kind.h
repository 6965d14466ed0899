// The mount table: what is mounted where, and of which type.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trovex {

// One line of /proc/self/mountinfo.
struct MountLine {
  int id = -1;
  dev_t device = 0;
  std::string root;   // the directory of its file system that it shows
  std::string point;  // where it shows it
  std::string type;   // empty when the line names none
};

// The lines of a mount table's text, escapes undone; malformed lines are left out.
std::vector<MountLine> parseMountTable(std::string_view text);
// What fd holds from its offset on: a mount table is read whole.
std::string readToEnd(int fd);
// /proc/self/mountinfo, parsed; empty when it cannot be read.
std::vector<MountLine> loadMountTable();

// Mount points and their type names, from /proc/self/mountinfo: statfs
// reports FUSE mounts all alike, and NFS of every version alike. Also which
// mounts are bind mounts: those that show a part of a file system that an
// earlier line of the table already shows, at or above that part.
class MountTypes {
 public:
  // Empty when the table cannot be read.
  static MountTypes load();
  static MountTypes parse(std::string_view mountinfo);
  // Type of the mount whose mount point is exactly path, else empty.
  std::string_view typeAt(const std::string& path) const;
  // Whether the mount whose mount point is exactly path is a bind mount.
  bool isBindMount(const std::string& path) const;
  const std::unordered_set<std::string>& bindMountPoints() const { return bindPoints_; }

 private:
  std::unordered_map<std::string, std::string> types_;
  std::unordered_set<std::string> bindPoints_;
};

}  // namespace trovex
