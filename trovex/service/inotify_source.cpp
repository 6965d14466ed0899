#include "trovex/service/inotify_source.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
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
    const std::string& dir = it->second;
    if (ev.mask & IN_IGNORED) {
      unmapLocked(ev.wd);
      continue;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      batch.directoriesGone.push_back(dir);
      continue;
    }
    if (ev.mask & IN_UNMOUNT) {
      batch.relist.push_back(dir);
      continue;
    }
    if (ev.len == 0) continue;
    std::string_view name(nameStart, ::strnlen(nameStart, ev.len));
    if (name.empty()) continue;
    batch.changes.push_back(Change{dir, std::string(name), (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0});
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
  // The same directory found again at another path, or another directory
  // now at this path: the table follows the kernel's answer.
  if (existing != wdAt_.end() && existing->second != wd) {
    int previous = existing->second;
    pathOf_.erase(previous);
    forgotten_.insert(previous);
    wdAt_.erase(existing);
  }
  auto old = pathOf_.find(wd);
  if (old != pathOf_.end()) {
    if (old->second == path) return WatchResult::kOk;
    wdAt_.erase(old->second);
    old->second = path;
  } else {
    pathOf_.emplace(wd, path);
  }
  wdAt_[path] = wd;
  return WatchResult::kOk;
}

void InotifySource::unmapLocked(int wd) {
  auto it = pathOf_.find(wd);
  if (it == pathOf_.end()) return;
  auto at = wdAt_.find(it->second);
  if (at != wdAt_.end() && at->second == wd) wdAt_.erase(at);
  pathOf_.erase(it);
}

void InotifySource::forgetTree(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto forget = [this](std::map<std::string, int>::iterator it) {
    pathOf_.erase(it->second);
    forgotten_.insert(it->second);
    return wdAt_.erase(it);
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
