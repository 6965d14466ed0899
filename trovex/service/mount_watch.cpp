/*
 * Finds which mount points changed by comparing the mount table with the copy kept from the last
 * reading. The constructor takes the first copy; each changedPoints call reads the table again and
 * keeps it for the next.
 */
#include "trovex/service/mount_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "trovex/index/file_system_kind.h"

namespace trovex {

MountWatch::MountWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "open /proc/self/mountinfo");
  last_ = readTable();
}

std::map<std::string, std::string> MountWatch::readTable() {
  std::string text;
  if (::lseek(fd_.get(), 0, SEEK_SET) == 0) text = readToEnd(fd_.get());
  // Every id stacked on a point counts: the one on top need not be listed
  // last (a mount moved onto another keeps its older id).
  std::map<std::string, std::string> table;
  for (const MountLine& m : parseMountTable(text)) {
    std::string& ids = table[m.point];
    // Ids 31 and 40 on one point give "31 40"; once 40 is unmounted, "31" remains and differs.
    if (!ids.empty()) ids.push_back(' ');
    ids.append(std::to_string(m.id));
  }
  return table;
}

std::vector<std::string> MountWatch::changedPoints() {
  std::map<std::string, std::string> now = readTable();
  std::vector<std::string> changed;
  auto a = last_.begin(), b = now.begin();
  // Both maps are sorted, so one merge walk is enough: from /a, /b to /b, /c it reports /a and /c,
  // and /b only if its ids differ.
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
