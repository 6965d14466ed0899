// Paths handled by their text alone: resolved, normalised and joined. Shared
// by the tool, the service and the client library; whether one path is at or
// below another is in path_below.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovex {

// `path` joined to `base` when relative, then `.`, `..` and repeated slashes
// collapsed and a trailing slash dropped ("/" stays "/"). `..` above the
// root stays at the root. Symlinks are not followed: the index stores paths
// as they were walked, so the text the user typed is what must match.
inline std::string resolveLexically(std::string_view base, std::string_view path) {
  std::vector<std::string_view> parts;
  auto collect = [&parts](std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view part = text.substr(start, end - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
  };
  if (path.empty() || path.front() != '/') collect(base);
  collect(path);

  if (parts.empty()) return "/";
  size_t length = 0;
  for (std::string_view part : parts) length += 1 + part.size();
  // Sized once and filled by position: g++ 12 misreads the append chain
  // under -O2 as an overlapping copy (-Wrestrict).
  std::string out(length, '/');
  size_t at = 0;
  for (std::string_view part : parts) {
    part.copy(out.data() + at + 1, part.size());
    at += 1 + part.size();
  }
  return out;
}

// Repeated slashes collapsed and trailing ones dropped ("/a//b/" -> "/a/b");
// "/" stays "/", "." and ".." stay as they are. What the service does to the
// absolute paths it is given, which the client has already resolved.
inline std::string normalisePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// `name` inside the directory `dir`, with one slash between them ("/" and
// "" give "/name").
inline std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace trovex
