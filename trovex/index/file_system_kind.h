// Which file systems the scanner does not enter below a root.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace trovex {

enum class FileSystemKind { kLocal, kPseudo, kNetwork };

// From statfs f_type; fuseType is the mount's type ("fuse.sshfs") when known.
FileSystemKind fileSystemKind(long fsType, std::string_view fuseType);

// A field of /proc/self/mountinfo as it stands: the table escapes blanks,
// tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view field);

// Mount points and their type names, from /proc/self/mountinfo; used to tell
// FUSE mounts apart, which statfs reports all alike.
class MountTypes {
 public:
  // Empty when the table cannot be read.
  static MountTypes load();
  static MountTypes parse(std::string_view mountinfo);
  // Type of the mount whose mount point is exactly path, else empty.
  std::string_view typeAt(const std::string& path) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

}  // namespace trovex
