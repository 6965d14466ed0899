// What the index covers: its roots, what is left out below them, and how
// the file systems met on the way are treated. One value, shared by the
// scanner, the live index and the change sources, so that the three agree
// on what lies inside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovex {

// File-system types not entered below a root unless configured otherwise:
// the kernel's pseudo file systems and network ones (slow, and indexed where
// they are served).
const std::vector<std::string>& defaultExcludedFileSystems();

// The kernel's type name for a statfs f_type ("proc", "nfs"), or "" for one
// not known here.
std::string_view fileSystemTypeName(long fsType);

// Whether text can be the name of a directory: not empty, no '/' or NUL,
// not "." or "..".
bool isDirectoryName(std::string_view text);

struct IndexScope {
  enum class Place { kOutside, kExcluded, kInside };

  std::vector<std::string> roots;          // absolute, normalised; always entered, whatever their file system
  std::vector<std::string> excludedPaths;  // absolute, normalised; listed but not entered when below a root
  std::vector<std::string> excludedNames;  // directory names listed but never entered below a root
  std::vector<std::string> excludedFileSystems = defaultExcludedFileSystems();  // type names, as the mount table gives them
  bool followBindMounts = true;

  // Where an absolute, normalised path lies. The deepest root or excluded
  // path at or above it decides (a root wins over an exclude equal to it),
  // then an excluded name among the parts below that root. A path that is
  // itself excluded counts as excluded: what lies in it is not indexed.
  Place classify(std::string_view path) const;
  // Whether a directory of that name is left unentered.
  bool excludesName(std::string_view name) const;
  // Whether a file system, by statfs f_type and the mount table's type
  // ("fuse.sshfs"; empty when not known), is left unentered.
  bool excludesFileSystem(long fsType, std::string_view mountType) const;

  bool operator==(const IndexScope&) const = default;
};

}  // namespace trovex
