/*
 * Reads the kernel's mount table and tells, for a mount point, its type and whether it is a bind
 * mount. The text goes from readToEnd() through parseMountTable(), which splits and unescapes the
 * lines. MountTypes::parse() then walks them in table order, because whether a mount is a bind
 * mount depends on the lines before it.
 */
#include "trovex/index/file_system_kind.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/path_below.h"
#include "common/unique_fd.h"
#include "common/full_io.h"

namespace trovex {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \040 is 4 * 8 = 32, a blank. Other
    // backslashes, cut-off escapes included, are copied as they are.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<MountLine> parseMountTable(std::string_view text) {
  std::vector<MountLine> table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // id parent major:minor root mountpoint options [optional...] - type source super
    std::string_view fields[5];
    size_t at = 0;
    bool ok = true;
    for (auto& f : fields) {
      // Each of the five fields must be followed by a blank, so a line that stops at its mount
      // point is dropped.
      size_t sp = line.find(' ', at);
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      f = line.substr(at, sp - at);
      at = sp + 1;
    }
    unsigned major = 0, minor = 0;
    if (!ok || std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) != 2) continue;
    MountLine m;
    m.id = std::atoi(std::string(fields[0]).c_str());
    m.device = makedev(major, minor);
    m.root = unescapeMountField(fields[3]);
    m.point = unescapeMountField(fields[4]);
    // The number of optional fields varies, so the type is found by the separator. A line without
    // one is kept, with an empty type.
    if (size_t dash = line.find(" - ", at - 1); dash != std::string_view::npos) {
      std::string_view rest = line.substr(dash + 3);
      m.type = std::string(rest.substr(0, rest.find(' ')));
    }
    table.push_back(std::move(m));
  }
  return table;
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    IoResult r = readFull(fd, buffer, sizeof buffer);
    // Appended before the status is looked at, so a last, partly filled buffer is kept.
    text.append(buffer, r.bytes);
    if (r.status != IoStatus::Ok) break;
  }
  return text;
}

std::vector<MountLine> loadMountTable() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return parseMountTable(readToEnd(fd.get()));
}

MountTypes MountTypes::parse(std::string_view mountinfo) {
  MountTypes table;
  std::unordered_map<dev_t, std::vector<std::string>> shown;  // parts of each file system mounted so far
  for (MountLine& m : parseMountTable(mountinfo)) {
    std::vector<std::string>& parts = shown[m.device];
    // Compared with earlier lines of the same device only: /data after / marks a bind mount, /
    // after /data does not.
    for (const std::string& part : parts)
      if (isAtOrBelow(m.root, part)) {
        table.bindPoints_.insert(m.point);
        break;
      }
    parts.push_back(m.root);
    // For a mount point listed twice, the later type replaces the earlier one.
    if (!m.type.empty()) table.types_[m.point] = std::move(m.type);
  }
  return table;
}

bool MountTypes::isBindMount(const std::string& path) const { return bindPoints_.count(path) != 0; }

MountTypes MountTypes::load() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return parse(readToEnd(fd.get()));
}

// The view points into types_, so it must not outlive this object.
std::string_view MountTypes::typeAt(const std::string& path) const {
  auto it = types_.find(path);
  return it == types_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace trovex
