#include "librivovidir/directory_resolution.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace trovex {

std::string resolveLexically(std::string_view base, std::string_view path) {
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

std::optional<std::string> currentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      // Linux reports an unreachable directory as "(unreachable)/...".
      if (buffer.empty() || buffer.front() != '/') return std::nullopt;
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> resolveSearchDirectory(std::string_view dir) {
  if (dir.empty()) return std::string();
  if (dir.front() == '/') return resolveLexically("/", dir);
  std::optional<std::string> cwd = currentDirectory();
  if (!cwd) return std::nullopt;
  return resolveLexically(*cwd, dir);
}

}  // namespace trovex
