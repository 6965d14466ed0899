#include "trovex/service/mount_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "trovex/index/blocking_io.h"
#include "trovex/index/file_system_kind.h"

namespace trovex {

MountWatch::MountWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "open /proc/self/mountinfo");
  last_ = readTable();
}

std::map<std::string, std::string> MountWatch::readTable() {
  std::string text;
  if (::lseek(fd_.get(), 0, SEEK_SET) == 0) {
    char buffer[16384];
    for (long long n; (n = readFull(fd_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  // id parent major:minor root mountpoint ...: one mount a line. Every id
  // stacked on a point counts: the one on top need not be listed last (a
  // mount moved onto another keeps its older id).
  std::map<std::string, std::string> table;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    std::string_view fields[5];
    size_t at = 0;
    bool whole = true;
    for (std::string_view& f : fields) {
      size_t blank = line.find(' ', at);
      if (blank == std::string_view::npos) {
        whole = false;
        break;
      }
      f = line.substr(at, blank - at);
      at = blank + 1;
    }
    if (!whole) continue;
    std::string& ids = table[unescapeMountField(fields[4])];
    if (!ids.empty()) ids.push_back(' ');
    ids.append(fields[0]);
  }
  return table;
}

std::vector<std::string> MountWatch::changedPoints() {
  std::map<std::string, std::string> now = readTable();
  std::vector<std::string> changed;
  auto a = last_.begin(), b = now.begin();
  while (a != last_.end() || b != now.end()) {
    if (b == now.end() || (a != last_.end() && a->first < b->first)) {
      changed.push_back((a++)->first);
    } else if (a == last_.end() || b->first < a->first) {
      changed.push_back((b++)->first);
    } else {
      if (a->second != b->second) changed.push_back(a->first);
      ++a;
      ++b;
    }
  }
  last_ = std::move(now);
  return changed;
}

}  // namespace trovex
