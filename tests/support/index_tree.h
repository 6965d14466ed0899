// Test trees in memory: an index built from a list of paths, and the paths of ids.
#pragma once

#include <string>
#include <vector>

#include "trovex/index/index.h"

namespace trovex::testing {

struct TreePath {
  std::string path;  // absolute; a root when it has no parent in the list
  bool isDirectory;
};

// Adds every path in list order; a path whose parent is not in the index
// becomes a root. Returns the ids, in list order.
inline std::vector<EntryId> addPaths(Index& index, const std::vector<TreePath>& paths) {
  std::vector<EntryId> ids;
  for (const TreePath& s : paths) {
    size_t slash = s.path.rfind('/');
    std::string parentPath = slash == 0 ? std::string("/") : s.path.substr(0, slash);
    EntryId parent = s.path == "/" ? kNoEntry : index.findPath(parentPath);
    if (parent == kNoEntry || !index.isDirectory(parent)) {
      ids.push_back(index.addRoot(s.path));
    } else {
      ids.push_back(index.addEntry(parent, s.path.substr(slash + 1), s.isDirectory));
    }
  }
  return ids;
}

inline std::vector<std::string> pathsOf(const Index& index, const std::vector<EntryId>& ids) {
  std::vector<std::string> out;
  for (EntryId id : ids) out.push_back(index.pathOf(id));
  return out;
}

}  // namespace trovex::testing
