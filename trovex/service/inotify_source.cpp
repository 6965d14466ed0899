#include "trovex/service/inotify_source.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "trovex/index/long_path.h"

namespace trovex {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr size_t kBufferBytes = 256 * 1024;
constexpr int kReadsPerBatch = 8;

}  // namespace

int InotifySource::addWatch(const std::string& path, bool follow) {
  uint32_t mask = kWatchMask | (follow ? 0 : IN_DONT_FOLLOW);
  if (path.size() < PATH_MAX) return ::inotify_add_watch(fd_.get(), path.c_str(), mask);
  // Too long for one call: the directory is opened a component at a time and
  // watched through its descriptor's name, which the kernel resolves itself.
  UniqueFd dir = openAnyLength(path, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!dir) return -1;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir.get());
  return ::inotify_add_watch(fd_.get(), link, mask & ~IN_DONT_FOLLOW);
}

InotifySource::InotifySource(uint64_t maxWatches) : maxWatches_(maxWatches), buffer_(kBufferBytes) {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

void InotifySource::readEvents(ChangeBatch& batch) {
  for (int i = 0; i < kReadsPerBatch; ++i) {
    ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      throw std::system_error(errno, std::generic_category(), "reading inotify events");
    }
    if (n == 0) return;
    // Decoded under the lock: a watch placed by the other thread is in the
    // table before any of its events can be looked up.
    std::lock_guard lock(mutex_);
    decode(buffer_.data(), static_cast<size_t>(n), batch);
    if (static_cast<size_t>(n) < buffer_.size() / 2) return;  // drained
  }
}

void InotifySource::decode(const char* data, size_t size, ChangeBatch& batch) {
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event ev;
    std::memcpy(&ev, data + at, sizeof ev);
    const char* nameStart = data + at + sizeof ev;
    at += sizeof ev + ev.len;
    ++batch.events;
    if (ev.mask & IN_Q_OVERFLOW) {
      batch.overflow = true;
      continue;
    }
    auto it = pathOf_.find(ev.wd);
    if (it == pathOf_.end()) continue;  // a watch already forgotten
    if (ev.mask & IN_IGNORED) {
      unmapLocked(ev.wd);
      continue;
    }
    auto extra = alsoAt_.find(ev.wd);
    // A directory bind-mounted below a root is indexed at every path it shows at.
    auto eachPath = [&](auto&& report) {
      report(it->second);
      if (extra != alsoAt_.end())
        for (const std::string& also : extra->second) report(also);
    };
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      eachPath([&](const std::string& dir) { batch.directoriesGone.push_back(dir); });
      continue;
    }
    if (ev.mask & IN_UNMOUNT) {
      eachPath([&](const std::string& dir) { batch.relist.push_back(dir); });
      continue;
    }
    if (ev.len == 0) continue;
    std::string_view name(nameStart, ::strnlen(nameStart, ev.len));
    if (name.empty()) continue;
    bool appeared = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    eachPath([&](const std::string& dir) { batch.changes.push_back(Change{dir, std::string(name), appeared}); });
  }
}

WatchResult InotifySource::watch(const std::string& path, bool follow, std::string& why) {
  std::lock_guard lock(mutex_);
  auto existing = wdAt_.find(path);
  if (maxWatches_ != 0 && pathOf_.size() + forgotten_.size() >= maxWatches_ && existing == wdAt_.end()) {
    why = "watch limit of " + std::to_string(maxWatches_) + " reached";
    return WatchResult::kLimit;
  }
  int wd = addWatch(path, follow);
  if (wd < 0) {
    int err = errno;
    why = std::strerror(err);
    if (err == ENOSPC) {
      why = "inotify watch limit reached (fs.inotify.max_user_watches)";
      return WatchResult::kLimit;
    }
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return WatchResult::kGone;
    return WatchResult::kFailed;
  }
  forgotten_.erase(wd);
  // Another directory now at this path: the table follows the kernel's answer.
  if (existing != wdAt_.end() && existing->second != wd) {
    int previous = existing->second;
    wdAt_.erase(existing);
    detachLocked(path, previous);
  }
  auto old = pathOf_.find(wd);
  if (old == pathOf_.end()) {
    pathOf_.emplace(wd, path);
  } else if (old->second != path && wdAt_.count(path) == 0) {
    if (sameDirectory(old->second, path)) {
      alsoAt_[wd].push_back(path);  // shown at both: a bind mount
    } else {
      // The directory moved here; its old path names something else now.
      if (auto at = wdAt_.find(old->second); at != wdAt_.end() && at->second == wd) wdAt_.erase(at);
      old->second = path;
    }
  }
  wdAt_[path] = wd;
  if (alsoAt_.count(wd) != 0) dropStaleLocked(wd, path);
  return WatchResult::kOk;
}

void InotifySource::dropStaleLocked(int wd, const std::string& watched) {
  // A bind mount undone or a path moved away is not notified: the other
  // paths are checked whenever the directory is watched again (after each
  // full scan at the latest), or they would be reported for ever.
  struct stat here;
  if (!statAnyLength(watched, true, here)) return;
  std::vector<std::string> others = alsoAt_[wd];
  others.push_back(pathOf_[wd]);
  for (const std::string& other : others) {
    struct stat there;
    if (other == watched ||
        (statAnyLength(other, true, there) && there.st_dev == here.st_dev && there.st_ino == here.st_ino))
      continue;
    if (auto at = wdAt_.find(other); at != wdAt_.end() && at->second == wd) wdAt_.erase(at);
    detachLocked(other, wd);
  }
}

bool InotifySource::sameDirectory(const std::string& a, const std::string& b) {
  // Followed: a root may be a link to the directory. Below a root a path
  // that became a link is notified and forgotten anyway.
  struct stat sa, sb;
  return statAnyLength(a, true, sa) && statAnyLength(b, true, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void InotifySource::detachLocked(const std::string& path, int wd) {
  auto primary = pathOf_.find(wd);
  auto extra = alsoAt_.find(wd);
  if (primary != pathOf_.end() && primary->second == path) {
    if (extra == alsoAt_.end()) {
      pathOf_.erase(primary);
      forgotten_.insert(wd);
      return;
    }
    primary->second = std::move(extra->second.back());
    extra->second.pop_back();
  } else if (extra != alsoAt_.end()) {
    std::erase(extra->second, path);
  }
  if (extra != alsoAt_.end() && extra->second.empty()) alsoAt_.erase(extra);
}

void InotifySource::unmapLocked(int wd) {
  auto drop = [&](const std::string& path) {
    auto at = wdAt_.find(path);
    if (at != wdAt_.end() && at->second == wd) wdAt_.erase(at);
  };
  if (auto it = pathOf_.find(wd); it != pathOf_.end()) {
    drop(it->second);
    pathOf_.erase(it);
  }
  if (auto extra = alsoAt_.find(wd); extra != alsoAt_.end()) {
    for (const std::string& also : extra->second) drop(also);
    alsoAt_.erase(extra);
  }
}

void InotifySource::forgetTree(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto forget = [this](std::map<std::string, int>::iterator it) {
    std::string gone = it->first;
    int wd = it->second;
    auto next = wdAt_.erase(it);
    detachLocked(gone, wd);
    return next;
  };
  if (auto exact = wdAt_.find(path); exact != wdAt_.end()) forget(exact);
  // Everything below is one range of the ordered table ("/a b" sorts between
  // "/a" and "/a/", so the range starts at "/a/").
  std::string below = path == "/" ? "/" : path + "/";
  for (auto it = wdAt_.lower_bound(below); it != wdAt_.end() && it->first.compare(0, below.size(), below) == 0;)
    it = forget(it);
}

void InotifySource::settle() {
  std::lock_guard lock(mutex_);
  for (int wd : forgotten_) ::inotify_rm_watch(fd_.get(), wd);  // EINVAL: already gone with its directory
  forgotten_.clear();
}

uint64_t InotifySource::watchedDirectories() const {
  std::lock_guard lock(mutex_);
  return pathOf_.size();
}

}  // namespace trovex
