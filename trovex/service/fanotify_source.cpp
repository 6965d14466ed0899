#include "trovex/service/fanotify_source.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "trovex/index/file_system_kind.h"

namespace trovex {

namespace {

constexpr uint64_t kMarkMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;
constexpr size_t kBufferBytes = 256 * 1024;
constexpr int kReadsPerBatch = 8;
// Foreign directories remembered at most; the set starts over past this.
constexpr size_t kMaxForeign = 1u << 16;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

uint64_t fsidOf(const fsid_t& id) {
  uint64_t v;
  static_assert(sizeof id == sizeof v);
  std::memcpy(&v, &id, sizeof v);
  return v;
}

// Mount points of /proc/self/mountinfo (field 5, octal escapes undone) with
// their type names.
std::vector<std::pair<std::string, std::string>> mountPoints() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() && point[i + 1] >= '0' && point[i + 1] <= '3') {
        decoded.push_back(static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0')));
        i += 3;
      } else {
        decoded.push_back(point[i]);
      }
    }
    size_t dash = line.find(" - ");
    std::string type;
    if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> type;
    out.emplace_back(std::move(decoded), std::move(type));
  }
  return out;
}

}  // namespace

FanotifySource::FanotifySource(const std::vector<std::string>& roots, const std::vector<std::string>& excludes,
                               Logger& log)
    : log_(log), roots_(roots), excludes_(excludes), buffer_(kBufferBytes) {
  fd_.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                            O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!fd_) fail("fanotify_init");
  for (const std::string& r : roots) markFileSystem(r);
  markMountsBelowRoots();
}

void FanotifySource::markMountsBelowRoots() {
  // File systems mounted below a root are entered by the scanner when local:
  // they need their own mark.
  for (const auto& [point, type] : mountPoints()) {
    bool below = false;
    for (const std::string& r : roots_)
      if (point != r && isAtOrBelow(point, r)) below = true;
    for (const std::string& e : excludes_)
      if (isAtOrBelow(point, e)) below = false;
    if (!below) continue;
    struct statfs sfs {};
    if (::statfs(point.c_str(), &sfs) != 0) continue;
    if (fileSystemKind(static_cast<long>(sfs.f_type), type) != FileSystemKind::kLocal) continue;
    markFileSystem(point);
  }
}

void FanotifySource::markFileSystem(const std::string& path) {
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // a missing root: nothing to mark yet
    fail("statfs " + path);
  }
  uint64_t fsid = fsidOf(sfs.f_fsid);
  if (mountFds_.count(fsid)) return;
  if (::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD, path.c_str()) != 0)
    fail("fanotify_mark " + path);
  UniqueFd mountFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mountFd) fail("open " + path);
  mountFds_.emplace(fsid, std::move(mountFd));
}

void FanotifySource::readEvents(ChangeBatch& batch) {
  for (int i = 0; i < kReadsPerBatch; ++i) {
    ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      fail("reading fanotify events");
    }
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    decode(buffer_.data(), static_cast<size_t>(n), batch);
    if (static_cast<size_t>(n) < buffer_.size() / 2) return;
  }
}

void FanotifySource::decode(const char* data, size_t size, ChangeBatch& batch) {
  size_t at = 0;
  while (at + sizeof(fanotify_event_metadata) <= size) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, data + at, sizeof meta);
    if (meta.event_len < sizeof meta || at + meta.event_len > size) break;
    const char* event = data + at;
    at += meta.event_len;
    if (meta.fd >= 0) ::close(meta.fd);
    if (meta.mask & FAN_Q_OVERFLOW) {
      ++batch.events;
      batch.overflow = true;
      continue;
    }
    // A directory moved anywhere changes the path of every directory below
    // it, indexed or not: handles are resolved afresh from here on. One
    // moved in may bring directories met as foreign before.
    if (meta.mask & FAN_ONDIR) {
      if (meta.mask & FAN_MOVED_FROM) ours_.clear();
      if (meta.mask & FAN_MOVED_TO) foreign_.clear();
    }
    // Only notifications about the roots count: the mark sees the whole
    // file system.
    for (size_t info = meta.metadata_len; info + sizeof(fanotify_event_info_header) <= meta.event_len;) {
      fanotify_event_info_header header;
      std::memcpy(&header, event + info, sizeof header);
      if (header.len == 0 || info + header.len > meta.event_len) break;
      const char* record = event + info;
      info += header.len;
      if (header.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
      // fsid, then a struct file_handle, then the NUL-ended name.
      size_t fixed = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
      if (header.len < fixed + sizeof(file_handle)) continue;
      uint64_t fsid;
      std::memcpy(&fsid, record + sizeof(fanotify_event_info_header), sizeof fsid);
      file_handle fh;
      std::memcpy(&fh, record + fixed, sizeof fh);
      size_t handleSize = sizeof(file_handle) + fh.handle_bytes;
      if (fixed + handleSize >= header.len) continue;
      const char* name = record + fixed + handleSize;
      size_t nameMax = header.len - fixed - handleSize;
      std::string_view entry(name, ::strnlen(name, nameMax));
      if (entry.empty() || entry == ".") continue;
      std::string key(reinterpret_cast<const char*>(&fsid), sizeof fsid);
      key.append(record + fixed, handleSize);
      const std::string* dir = resolve(key, fsid, record + fixed);
      if (!dir) continue;
      batch.changes.push_back(Change{*dir, std::string(entry), (meta.mask & (FAN_CREATE | FAN_MOVED_TO)) != 0});
      ++batch.events;
    }
  }
}

const std::string* FanotifySource::resolve(const std::string& key, uint64_t fsid, const void* handle) {
  if (auto it = ours_.find(key); it != ours_.end()) return &it->second;
  if (foreign_.count(key)) return nullptr;
  auto mount = mountFds_.find(fsid);
  if (mount == mountFds_.end()) return nullptr;
  // A copy, aligned for the kernel's struct.
  file_handle head;
  std::memcpy(&head, handle, sizeof head);
  std::vector<uint64_t> storage((sizeof(file_handle) + head.handle_bytes + 7) / 8);
  std::memcpy(storage.data(), handle, sizeof(file_handle) + head.handle_bytes);
  UniqueFd dir(::open_by_handle_at(mount->second.get(), reinterpret_cast<file_handle*>(storage.data()),
                                   O_PATH | O_CLOEXEC));
  if (!dir) return nullptr;  // gone already (ESTALE): its removal is reported in its parent
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir.get());
  std::string path(4096, '\0');
  ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return nullptr;
  path.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return nullptr;
  bool mine = false;
  for (const std::string& r : roots_)
    if (isAtOrBelow(path, r)) mine = true;
  if (!mine) {
    if (foreign_.size() >= kMaxForeign) foreign_.clear();
    foreign_.insert(key);
    return nullptr;
  }
  return &ours_.emplace(key, std::move(path)).first->second;
}

WatchResult FanotifySource::watch(const std::string&, bool root, std::string&) {
  // A directory that was foreign may have been moved in.
  std::lock_guard lock(mutex_);
  foreign_.clear();
  // Roots are watched again after each full scan, which reads the file
  // systems mounted below them since: they are followed from then on too.
  if (root) {
    try {
      markMountsBelowRoots();
    } catch (const std::exception& e) {
      log_.log(std::string("a file system mounted below a root is not followed: ") + e.what());
    }
  }
  return WatchResult::kOk;
}

void FanotifySource::forgetTree(const std::string&) {
  // Paths below a moved or removed directory are stale: resolve afresh.
  std::lock_guard lock(mutex_);
  ours_.clear();
}

}  // namespace trovex
