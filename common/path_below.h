// Whether one absolute path lies at or below another, by their text alone;
// shared by the index's scope and the service's change sources.
#pragma once

#include <string_view>

namespace trovex {

// Whether path is root or lies below it (component-wise: "/a/bc" is not
// below "/a/b").
inline bool isAtOrBelow(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace trovex
