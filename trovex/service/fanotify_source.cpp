#include "trovex/service/fanotify_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/lexical_path.h"
#include "trovex/index/file_system_kind.h"
#include "trovex/index/long_path.h"

namespace trovex {

namespace {

constexpr uint64_t kMarkMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;
constexpr size_t kBufferBytes = 256 * 1024;
constexpr int kReadsPerBatch = 8;
// Foreign directories remembered at most; the set starts over past this.
constexpr size_t kMaxForeign = 1u << 16;
// Paths longer than this are not looked for by walking up.
constexpr size_t kMaxWalkBytes = 1u << 20;
// Each level is at least two bytes.
constexpr size_t kMaxWalkLevels = kMaxWalkBytes / 2;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Opening failed for want of descriptors: the directory may well be there,
// and what was notified in it is lost. (ENOMEM is not such a sign: the
// kernel gives it for some handles of directories gone meanwhile.)
bool outOfResources(int err) { return err == EMFILE || err == ENFILE; }

// Notifications name directories by handle, and reopening one needs
// CAP_DAC_READ_SEARCH, which a process may lack where fanotify itself is
// allowed (a container given CAP_SYS_ADMIN alone): every change would then
// be dropped. Tried once on "/", which always exists.
void checkHandlesReopen() {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(AT_FDCWD, "/", handle, &mountId, 0) != 0) return;  // cannot tell
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  UniqueFd again(::open_by_handle_at(root.get(), handle, O_PATH | O_CLOEXEC));
  if (!again && errno == EPERM) fail("open_by_handle_at");
}

uint64_t fsidOf(const fsid_t& id) {
  uint64_t v;
  static_assert(sizeof id == sizeof v);
  std::memcpy(&v, &id, sizeof v);
  return v;
}

// path with its leading `prefix` (at or above it) taken off: "" or "/...".
std::string_view below(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path == "/" ? std::string_view() : path;
  return path.substr(prefix.size());
}

std::string joined(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base == "/") return std::string(rest);
  std::string out(base);
  out += rest;
  return out;
}

// The name under which the directory `child` sits in `parent` (open for
// reading).
bool nameIn(int parent, const struct stat& child, std::string& name) {
  std::vector<char> buffer(32 * 1024);
  // By inode number first; a mount's root is listed with the number of the
  // directory it covers, so that takes a stat of each subdirectory.
  for (bool byStat : {false, true}) {
    if (::lseek(parent, 0, SEEK_SET) != 0) return false;
    for (;;) {
      ssize_t n = ::getdents64(parent, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += d->d_reclen;
        const char* entry = d->d_name;
        if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) continue;
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        if (!byStat && d->d_ino != child.st_ino) continue;
        struct stat st;
        if (::fstatat(parent, entry, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) continue;
        if (st.st_dev == child.st_dev && st.st_ino == child.st_ino) {
          name = entry;
          return true;
        }
      }
    }
  }
  return false;
}

// The path of dir found by walking up to this process's root: the kernel
// shows no path of PATH_MAX bytes or more. Fails when a step is renamed or
// removed meanwhile, and past kMaxWalkBytes.
bool pathByWalkingUp(int dir, std::string& path) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || st.st_nlink == 0) return false;
  std::vector<std::string> names;
  size_t bytes = 0;
  UniqueFd held;
  int at = dir;
  for (;;) {
    UniqueFd parent(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return false;  // ENOENT: outside the mount it was opened through
    struct stat up;
    if (::fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) break;
    std::string name;
    if (!nameIn(parent.get(), st, name)) return false;
    bytes += name.size() + 1;
    if (bytes > kMaxWalkBytes) return false;
    names.push_back(std::move(name));
    held = std::move(parent);
    at = held.get();
    st = up;
  }
  path.clear();
  path.reserve(bytes);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path.push_back('/');
    path.append(*it);
  }
  if (path.empty()) path.push_back('/');
  return true;
}

// The path of the directory dir as the kernel shows it; false when it is
// removed, or with errno ENAMETOOLONG when the path is too long to show.
bool kernelPath(int dir, std::string& path) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  path.resize(PATH_MAX);
  ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0) return false;
  if (static_cast<size_t>(n) >= path.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  path.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    struct stat st;
    if (::fstat(dir, &st) != 0 || st.st_nlink == 0) {
      errno = ENOENT;
      return false;
    }
  }
  return true;
}

// The directory `levels` above dir (or the top, when there are fewer), in
// one lookup of "../../.." per thousand levels.
UniqueFd ancestorOf(int dir, size_t levels) {
  constexpr size_t kPerLookup = 1000;  // "../" each: within PATH_MAX
  static const std::string ups = [] {
    std::string u;
    for (size_t i = 0; i < kPerLookup; ++i) u += "../";
    return u;
  }();
  UniqueFd held;
  int at = dir;
  while (levels > 0) {
    size_t step = std::min(levels, kPerLookup);
    std::string rel = ups.substr(0, step * 3 - 1);
    UniqueFd next(::openat(at, rel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return next;
    held = std::move(next);
    at = held.get();
    levels -= step;
  }
  return held;
}

// The key a notification would give the directory dir: its file system's id
// and its handle.
bool handleKey(int dir, uint64_t fsid, std::string& key) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(dir, "", handle, &mountId, AT_EMPTY_PATH) != 0) return false;
  key.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  key.append(reinterpret_cast<const char*>(storage), sizeof(file_handle) + handle->handle_bytes);
  return true;
}

}  // namespace

FanotifySource::FanotifySource(const IndexScope& scope, Logger& log, Limits limits)
    : log_(log), scope_(scope), limits_(limits), buffer_(kBufferBytes) {
  // The marks see the whole file system: a burst of changes elsewhere on it
  // must not overflow a queue of fixed length (and cost a rescan). Where the
  // service may not have that, the queue keeps the kernel's length.
  constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
  fd_.reset(::fanotify_init(kFlags | FAN_UNLIMITED_QUEUE, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  unlimitedQueue_ = static_cast<bool>(fd_);
  if (!fd_ && errno == EPERM) fd_.reset(::fanotify_init(kFlags, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!fd_) fail("fanotify_init");
  checkHandlesReopen();
  mountTable_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  for (const std::string& r : scope_.roots) markFileSystem(r);
  markMountsBelowRoots(true);
}

std::vector<FanotifySource::MountInfo> FanotifySource::readMountTable() {
  std::vector<MountInfo> out;
  for (MountLine& m : loadMountTable())
    out.push_back(MountInfo{m.id, m.device, Mount{std::move(m.root), std::move(m.point)}, std::move(m.type)});
  return out;
}

bool FanotifySource::holdsARoot(const std::string& path) const {
  for (const std::string& r : scope_.roots)
    if (r != path && isAtOrBelow(r, path)) return true;
  return false;
}

FanotifySource::Standing FanotifySource::standingOf(const std::vector<std::string>& paths) const {
  bool tree = true;
  for (const std::string& p : paths) {
    if (scope_.classify(p) == IndexScope::Place::kInside) return Standing::kOurs;
    if (holdsARoot(p)) tree = false;
  }
  return tree ? Standing::kForeignTree : Standing::kForeign;
}

bool FanotifySource::showsARoot(const std::string& mountPoint) const {
  for (const std::string& e : scope_.excludedPaths)
    if (isAtOrBelow(mountPoint, e)) return false;
  for (const std::string& r : scope_.roots)
    if (isAtOrBelow(mountPoint, r) || isAtOrBelow(r, mountPoint)) return true;
  return false;
}

void FanotifySource::markMountsBelowRoots(bool strict) {
  std::unordered_set<uint64_t> marked;
  std::unordered_map<uint64_t, Unmarkable> unmarkable;
  // A file system mounted on a root or above one holds that root now.
  for (const std::string& r : scope_.roots) {
    try {
      if (std::optional<uint64_t> id = markFileSystem(r)) marked.insert(*id);
    } catch (const std::exception& e) {
      log_.log(std::string("changes in root ") + r + " are not notified: " + e.what());
    }
  }
  std::vector<MountInfo> table = readMountTable();
  // File systems mounted below a root are entered by the scanner when local:
  // they need their own mark.
  for (const MountInfo& info : table) {
    const std::string& point = info.mount.point;
    bool below = false;
    for (const std::string& r : scope_.roots)
      if (point != r && isAtOrBelow(point, r)) below = true;
    for (const std::string& e : scope_.excludedPaths)
      if (isAtOrBelow(point, e)) below = false;
    if (!below) continue;
    struct statfs sfs {};
    if (::statfs(point.c_str(), &sfs) != 0) continue;
    if (scope_.excludesFileSystem(static_cast<long>(sfs.f_type), info.type)) continue;
    try {
      if (std::optional<uint64_t> id = markFileSystem(point)) marked.insert(*id);
    } catch (const std::exception& e) {
      // An overlay or a btrfs subvolume, say: the kernel refuses the mark.
      if (strict) throw;
      uint64_t fsid = fsidOf(sfs.f_fsid);
      if (!unmarkable_.count(fsid))
        log_.log("changes in " + point + " are found by checking its directories' times: " + e.what());
      unmarkable.emplace(fsid, Unmarkable{point, e.what()});
    }
  }
  unmarkable_ = std::move(unmarkable);
  forgetUnmounted(marked);
  refreshMounts(table);
}

std::vector<std::pair<std::string, std::string>> FanotifySource::treesNotFollowed() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [fsid, u] : unmarkable_) out.emplace_back(u.point, u.why);
  return out;
}

void FanotifySource::forgetUnmounted(const std::unordered_set<uint64_t>& marked) {
  // An unmounted file system took its mark with it, and one mounted again is
  // marked afresh. A tmpfs has a new id at each mount: kept, they would add
  // up with every mount made and undone below a root.
  std::erase_if(fileSystems_, [&](const auto& entry) {
    if (marked.count(entry.first)) return false;
    struct statfs sfs {};
    return ::statfs(entry.second.markedAt.c_str(), &sfs) != 0 || fsidOf(sfs.f_fsid) != entry.first;
  });
}

namespace {

// The mount point opened, if the mount there is still that one: another
// may lie over it.
UniqueFd openMountPoint(const std::string& point, int id, dev_t device, ino_t* rootInode) {
  UniqueFd fd(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fd;
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return UniqueFd();
  if ((sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id != static_cast<uint64_t>(id)
                                   : makedev(sx.stx_dev_major, sx.stx_dev_minor) != device)
    return UniqueFd();
  if (rootInode) *rootInode = sx.stx_ino;
  return fd;
}

}  // namespace

bool FanotifySource::openMount(const MountInfo& info, Opener& out) {
  if (!openMountPoint(info.mount.point, info.id, info.device, &out.rootInode)) return false;
  out.mount = info.mount;
  out.id = info.id;
  out.device = info.device;
  return true;
}

UniqueFd FanotifySource::openOpener(const Opener& o, const FileSystem& fs) const {
  if (o.id < 0) return UniqueFd(::open(fs.markedAt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return openMountPoint(o.mount.point, o.id, o.device, nullptr);
}

void FanotifySource::refreshMounts(const std::vector<MountInfo>& table) {
  for (auto& [fsid, fs] : fileSystems_) {
    // The table gives the device of the file system as a whole, which is
    // not what stat gives in a btrfs subvolume: the marked mount's line
    // tells which it is.
    dev_t device = fs.device;
    for (const MountInfo& info : table)
      if (info.id == fs.markedMount) device = info.device;
    std::vector<const MountInfo*> whole, shown;
    for (const MountInfo& info : table) {
      if (info.device != device) continue;
      if (showsARoot(info.mount.point)) shown.push_back(&info);
      if (info.mount.root == "/") whole.push_back(&info);
    }
    // Whole mounts that show a root first: with only that one, the path the
    // kernel gives is the path.
    std::stable_partition(whole.begin(), whole.end(),
                          [this](const MountInfo* m) { return showsARoot(m->mount.point); });
    std::vector<Opener> openers;
    for (const MountInfo* m : whole) {
      Opener o;
      if (openMount(*m, o)) {
        openers.push_back(std::move(o));
        break;
      }
    }
    if (openers.empty()) {
      // Only parts of the file system are visible: an opener for each part
      // not inside another.
      std::vector<const MountInfo*> parts = shown;
      std::stable_sort(parts.begin(), parts.end(), [](const MountInfo* a, const MountInfo* b) {
        return a->mount.root.size() < b->mount.root.size();
      });
      for (const MountInfo* m : parts) {
        bool inside = false;
        for (const Opener& o : openers)
          if (isAtOrBelow(m->mount.root, o.mount.root)) inside = true;
        Opener o;
        if (!inside && openMount(*m, o)) openers.push_back(std::move(o));
      }
    }
    fs.mounts.clear();
    for (const MountInfo* m : shown) fs.mounts.push_back(m->mount);
    if (openers.empty()) {
      // Not found in the mount table: the path the kernel gives through the
      // marked directory is taken as it is.
      Opener o;
      o.mount = Mount{"/", "/"};
      openers.push_back(std::move(o));
      fs.mounts = {Mount{"/", "/"}};
    }
    fs.openers = std::move(openers);
    fs.direct = fs.mounts.size() == 1 && fs.openers.size() == 1 && fs.mounts[0].root == fs.openers[0].mount.root &&
                fs.mounts[0].point == fs.openers[0].mount.point;
  }
  // Mounts may have come or gone: paths are found afresh.
  forgetOurs();
  mountsMoved_ = false;
}

std::optional<uint64_t> FanotifySource::markFileSystem(const std::string& path) {
  struct statfs sfs {};
  struct stat st {};
  if (::statfs(path.c_str(), &sfs) != 0 || ::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // a missing root: nothing to mark yet
    fail("statfs " + path);
  }
  uint64_t fsid = fsidOf(sfs.f_fsid);
  // Marked again when known too (adding a mark that is there is a no-op): the
  // mark goes when the file system is unmounted, and one mounted again keeps
  // its id.
  if (::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD, path.c_str()) != 0)
    fail("fanotify_mark " + path);
  auto [it, fresh] = fileSystems_.try_emplace(fsid);
  FileSystem& fs = it->second;
  if (fresh || fs.device != st.st_dev) {
    fs.device = st.st_dev;
    fs.markedAt = path;
  }
  // Mounted again, it is another mount.
  struct statx sx {};
  if (path == fs.markedAt && ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID))
    fs.markedMount = static_cast<int>(sx.stx_mnt_id);
  return fsid;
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
    if (notOpened_ != 0) {
      log_.log("fanotify: a notified directory could not be opened: " + std::string(std::strerror(notOpened_)));
      notOpened_ = 0;
      batch.overflow = true;
    }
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
    // A directory moved anywhere may move where a mount's directory is.
    if ((meta.mask & FAN_ONDIR) && (meta.mask & FAN_MOVED_FROM)) mountsMoved_ = true;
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
      key_.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
      key_.append(record + fixed, handleSize);
      Standing standing;
      const std::vector<std::string>* dirs = resolve(key_, fsid, record + fixed, standing);
      if (dirs) {
        bool appeared = (meta.mask & (FAN_CREATE | FAN_MOVED_TO)) != 0;
        for (const std::string& dir : *dirs) batch.changes.push_back(Change{dir, std::string(entry), appeared});
        ++batch.events;
      }
      // A directory moved changes the path of every directory below it:
      // ours are resolved afresh when it left one that may hold ours, and
      // those met as foreign when it came where the index may reach. Moves
      // within a foreign tree leave both as they are.
      if ((meta.mask & FAN_ONDIR) && standing != Standing::kForeignTree) {
        if (meta.mask & FAN_MOVED_FROM) forgetOurs();
        if (meta.mask & FAN_MOVED_TO) foreign_.clear();
      }
    }
  }
}

const std::vector<std::string>* FanotifySource::resolve(const std::string& key, uint64_t fsid, const void* handle,
                                                        Standing& standing) {
  if (auto it = ours_.find(key); it != ours_.end()) {
    standing = Standing::kOurs;
    return &it->second;
  }
  if (auto it = foreign_.find(fingerprintOf(key)); it != foreign_.end()) {
    standing = it->second ? Standing::kForeignTree : Standing::kForeign;
    return nullptr;
  }
  standing = Standing::kUnknown;
  auto found = fileSystems_.find(fsid);
  if (found == fileSystems_.end()) return nullptr;
  // A directory moved may have taken a mount's directory or its mount point
  // with it. With a single mount the kernel's path is right as it is.
  if (mountsMoved_ && !found->second.direct) refreshMounts(readMountTable());
  const FileSystem& fs = found->second;
  ++costs_.opened;
  // A copy, aligned for the kernel's struct.
  file_handle head;
  std::memcpy(&head, handle, sizeof head);
  std::vector<uint64_t> storage((sizeof(file_handle) + head.handle_bytes + 7) / 8);
  std::memcpy(storage.data(), handle, sizeof(file_handle) + head.handle_bytes);
  UniqueFd dir;
  std::string path;
  const Opener* via = nullptr;
  // Outside every part of the file system that is visible: foreign, like
  // one that is visible outside the roots, not looked up at each change.
  bool outsideAll = true;
  for (bool again = false;; again = true) {
    bool stale = false;
    for (const Opener& o : fs.openers) {
      UniqueFd mount = openOpener(o, fs);
      if (!mount && outOfResources(errno)) {
        notOpened_ = errno;
        return nullptr;
      }
      if (!mount) {
        outsideAll = false;  // unmounted, or covered by another mount, since the table was read
        stale = true;
        continue;
      }
      dir.reset(::open_by_handle_at(mount.get(), reinterpret_cast<file_handle*>(storage.data()), O_PATH | O_CLOEXEC));
      if (!dir) {
        if (outOfResources(errno)) notOpened_ = errno;
        return nullptr;  // else gone already (ESTALE): its removal is reported in its parent
      }
      if (!kernelPath(dir.get(), path)) {
        if (errno != ENAMETOOLONG) {
          outsideAll = false;
          continue;
        }
        // Deeper than the kernel shows: foreign ones are told without their
        // path, one below a directory of ours by its name there, the others
        // walked up to find it.
        Standing deep = deepStanding(dir.get(), fsid, fs, o, path);
        if (deep != Standing::kUnknown) {
          rememberForeign(key, deep == Standing::kForeignTree);
          standing = deep;
          return nullptr;
        }
        if (!(fs.direct && pathBelowOurs(dir.get(), fsid, path))) {
          ++costs_.walkedUp;
          if (!pathByWalkingUp(dir.get(), path)) {
            outsideAll = false;
            continue;
          }
        }
      }
      // Outside the opener's root the kernel names the directory "/".
      if (!isAtOrBelow(path, o.mount.point)) continue;
      if (path == "/" && o.mount.root != "/") {
        struct stat st;
        if (::fstat(dir.get(), &st) != 0 || st.st_ino != o.rootInode) continue;
      }
      via = &o;
      break;
    }
    // A mount outside the roots changing is not followed otherwise: the
    // table is read again, once, for another way in; only when it changed,
    // so that a mount gone for good costs no read at each change.
    if (via || !stale || again) break;
    pollfd table{mountTable_.get(), POLLPRI, 0};
    if (mountTable_ && ::poll(&table, 1, 0) == 0) break;
    refreshMounts(readMountTable());
    outsideAll = true;
  }
  if (!via) {
    if (!outsideAll) return nullptr;
    rememberForeign(key, true);
    standing = Standing::kForeignTree;
    return nullptr;
  }
  std::vector<std::string> shown = visiblePaths(fs, *via, path);
  standing = standingOf(shown);
  if (standing != Standing::kOurs) {
    rememberForeign(key, standing == Standing::kForeignTree);
    return nullptr;
  }
  std::vector<std::string> paths;
  if (fs.direct) {
    paths = std::move(shown);
  } else {
    // Another mount may cover it there.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      standing = Standing::kUnknown;
      return nullptr;
    }
    for (std::string& at : shown) {
      struct stat there;
      if (scope_.classify(at) == IndexScope::Place::kInside && statAnyLength(at, false, there) &&
          there.st_dev == st.st_dev && there.st_ino == st.st_ino)
        paths.push_back(std::move(at));
    }
  }
  if (paths.empty()) {
    rememberForeign(key, false);
    standing = Standing::kForeign;
    return nullptr;
  }
  return rememberOurs(key, std::move(paths));
}

std::vector<std::string> FanotifySource::visiblePaths(const FileSystem& fs, const Opener& via,
                                                      const std::string& path) const {
  if (fs.direct) return {path};
  // Seen from each mount that shows this directory.
  std::vector<std::string> out;
  std::string inFileSystem = joined(via.mount.root, below(path, via.mount.point));
  for (const Mount& m : fs.mounts) {
    if (!isAtOrBelow(inFileSystem, m.root)) continue;
    std::string at = joined(m.point, below(inFileSystem, m.root));
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(std::move(at));
  }
  return out;
}

FanotifySource::Standing FanotifySource::deepStanding(int dir, uint64_t fsid, const FileSystem& fs,
                                                      const Opener& via, std::string& path) {
  // Its parent's handle: a directory made in a foreign tree is foreign too.
  if (UniqueFd parent = ancestorOf(dir, 1)) {
    std::string parentKey;
    if (handleKey(parent.get(), fsid, parentKey)) {
      auto it = foreign_.find(fingerprintOf(parentKey));
      if (it != foreign_.end() && it->second) return Standing::kForeignTree;
    }
  }
  // The deepest ancestor whose path the kernel shows, found in a few jumps
  // up: when the tree there is foreign as a whole, so is this directory.
  size_t shown = 0, hidden = 0;  // levels up: an ancestor's path is shown / is not
  for (size_t up = 1; up <= kMaxWalkLevels; up *= 2) {
    UniqueFd a = ancestorOf(dir, up);
    if (!a) return Standing::kUnknown;
    if (kernelPath(a.get(), path)) {
      shown = up;
      break;
    }
    if (errno != ENAMETOOLONG) return Standing::kUnknown;
    hidden = up;
  }
  if (shown == 0) return Standing::kUnknown;
  std::string best = path;
  for (;;) {
    if (!isAtOrBelow(best, via.mount.point)) return Standing::kUnknown;
    Standing s = standingOf(visiblePaths(fs, via, best));
    if (s == Standing::kForeignTree) return s;
    if (shown - hidden <= 1) return Standing::kUnknown;  // only the full path can tell
    size_t mid = hidden + (shown - hidden) / 2;
    UniqueFd a = ancestorOf(dir, mid);
    if (!a) return Standing::kUnknown;
    if (kernelPath(a.get(), path)) {
      shown = mid;
      best = path;
    } else if (errno == ENAMETOOLONG) {
      hidden = mid;
    } else {
      return Standing::kUnknown;
    }
  }
}

FanotifySource::Fingerprint FanotifySource::fingerprintOf(const std::string& key) {
  // Two FNV-1a hashes of different starts, each mixed once more.
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : key) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
  };
  return Fingerprint{mix(a), mix(b)};
}

bool FanotifySource::pathBelowOurs(int dir, uint64_t fsid, std::string& path) {
  UniqueFd parent(::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string parentKey;
  if (!parent || !handleKey(parent.get(), fsid, parentKey)) return false;
  auto it = ours_.find(parentKey);
  if (it == ours_.end() || it->second.size() != 1) return false;
  struct stat st, up;
  std::string name;
  // Not across a mount point: the parent's path would not lead to it.
  if (::fstat(dir, &st) != 0 || ::fstat(parent.get(), &up) != 0 || st.st_dev != up.st_dev ||
      !nameIn(parent.get(), st, name))
    return false;
  path = joinPath(it->second.front(), name);
  return true;
}

void FanotifySource::rememberForeign(const std::string& key, bool tree) {
  if (foreign_.size() >= limits_.foreignDirectories) foreign_.clear();
  foreign_[fingerprintOf(key)] = tree;
}

const std::vector<std::string>* FanotifySource::rememberOurs(const std::string& key, std::vector<std::string> paths) {
  size_t bytes = key.size();
  for (const std::string& p : paths) bytes += p.size();
  if (ourPathBytes_ + bytes > limits_.ourPathBytes) forgetOurs();
  ourPathBytes_ += bytes;
  return &ours_.insert_or_assign(key, std::move(paths)).first->second;
}

void FanotifySource::forgetOurs() {
  ours_.clear();
  ourPathBytes_ = 0;
}

WatchResult FanotifySource::watch(const std::string& path, bool root, std::string& why) {
  // A directory that was foreign may have been moved in.
  std::lock_guard lock(mutex_);
  foreign_.clear();
  if (!root && !unmarkable_.empty()) {
    struct statfs sfs {};
    if (::statfs(path.c_str(), &sfs) == 0) {
      uint64_t fsid = fsidOf(sfs.f_fsid);
      auto it = unmarkable_.find(fsid);
      // A btrfs subvolume nested in a refused one has an id of its own, and
      // no mark covers it either.
      if (it == unmarkable_.end() && !fileSystems_.count(fsid))
        it = std::find_if(unmarkable_.begin(), unmarkable_.end(),
                          [&](const auto& u) { return isAtOrBelow(path, u.second.point); });
      if (it != unmarkable_.end()) {
        why = it->second.why;
        return WatchResult::kFailed;
      }
    }
  }
  // Roots are watched again after each full scan, which reads the file
  // systems mounted below them since: they are followed from then on too.
  if (root) {
    try {
      markMountsBelowRoots(false);
    } catch (const std::exception& e) {
      log_.log(std::string("a file system mounted below a root is not followed: ") + e.what());
    }
  }
  return WatchResult::kOk;
}

size_t FanotifySource::foreignDirectories() {
  std::lock_guard lock(mutex_);
  return foreign_.size();
}

size_t FanotifySource::ourDirectories() {
  std::lock_guard lock(mutex_);
  return ours_.size();
}

FanotifySource::Costs FanotifySource::costs() {
  std::lock_guard lock(mutex_);
  return costs_;
}

void FanotifySource::forgetTree(const std::string&) {
  // Paths below a moved or removed directory are stale: resolve afresh.
  std::lock_guard lock(mutex_);
  forgetOurs();
}

}  // namespace trovex
