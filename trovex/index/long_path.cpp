#include "trovex/index/long_path.h"

#include <fcntl.h>
#include <limits.h>

#include <string_view>

namespace trovex {

namespace {

// The directory holding the last component of path, and that component.
// Expects an absolute path of PATH_MAX bytes or more.
UniqueFd openParentAnyLength(std::string_view path, std::string& last) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  last.assign(path.substr(slash + 1, end - slash - 1));
  std::string_view parent = path.substr(0, slash);
  // The longest leading part that one call takes, then one directory at a time.
  size_t cut = parent.size() < PATH_MAX ? parent.size() : parent.rfind('/', PATH_MAX - 1);
  if (cut == std::string_view::npos) cut = 0;
  std::string head(cut == 0 ? std::string_view("/") : parent.substr(0, cut));
  UniqueFd dir(::open(head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string part;
  for (size_t at = cut; dir && at < parent.size();) {
    size_t next = parent.find('/', at + 1);
    if (next == std::string_view::npos) next = parent.size();
    part.assign(parent.substr(at + 1, next - at - 1));
    at = next;
    if (part.empty()) continue;
    dir = UniqueFd(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  }
  return dir;
}

}  // namespace

UniqueFd openAnyLength(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return UniqueFd(::open(path.c_str(), flags));
  std::string last;
  UniqueFd parent = openParentAnyLength(path, last);
  if (!parent) return parent;
  return UniqueFd(::openat(parent.get(), last.c_str(), flags));
}

bool statAnyLength(const std::string& path, bool follow, struct stat& st) {
  if (path.size() < PATH_MAX) return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  std::string last;
  UniqueFd parent = openParentAnyLength(path, last);
  return parent && ::fstatat(parent.get(), last.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace trovex
