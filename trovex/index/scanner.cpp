#include "trovex/index/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "trovex/index/file_system_kind.h"
#include "trovex/index/long_path.h"
#include "common/directory_reader.h"
#include "common/lexical_path.h"
#include "common/unique_fd.h"

namespace trovex {
namespace {

std::string errorText(int err) { return std::strerror(err); }

}  // namespace

struct ScannedChild {
  // An offset rather than a pointer, since the parent's names string can move in memory while it
  // grows.
  uint32_t nameOffset;
  uint32_t nameLength;
  bool isDirectory;
  std::unique_ptr<ScannedDirectory> node;  // set when the directory is to be entered
};

// A directory's descriptor, kept open while children of it wait to be
// opened relative to it; counted against the scan's bound on descriptors.
struct KeptDescriptor {
  KeptDescriptor(UniqueFd descriptor, std::atomic<size_t>& count) : fd(std::move(descriptor)), kept(count) {}
  ~KeptDescriptor() { kept.fetch_sub(1, std::memory_order_relaxed); }
  UniqueFd fd;
  std::atomic<size_t>& kept;
};

// One directory read from the disk: its children sorted by name.
//
// A directory holds its name and its parent, not its path: a chain
// thousands of levels deep then costs what its names cost, and it is opened
// relative to its parent's descriptor instead of by a path walked again from
// the top. The path is built only where a decision needs it (a directory at
// or above one the scope names) or a message names it.
struct ScannedDirectory {
  ScannedDirectory* parent = nullptr;  // null for the directory a read starts at
  std::string_view name;               // in the parent's names
  // Set for the start, and for a directory at or above a path the scope
  // names (a root, an excluded path, a bind mount): only there can a child
  // be one of them.
  std::string path;
  bool onNamedPath = false;
  bool isRoot = false;
  dev_t parentDevice = 0;  // device of the parent directory, for mount points
  bool read = false;       // opened and listed (possibly partly)
  int64_t changeTime = kNoChangeTime;
  dev_t device = 0;
  std::shared_ptr<KeptDescriptor> parentDescriptor;  // until this one is open
  std::weak_ptr<KeptDescriptor> descriptor;          // while children keep it
  std::string names;  // every child name followed by a NUL
  std::vector<ScannedChild> children;

  std::string_view childName(const ScannedChild& c) const { return {names.data() + c.nameOffset, c.nameLength}; }
};

namespace {

// Reads directory trees with a few threads sharing one stack of directories.
class TreeReader {
 public:
  TreeReader(const ScanOptions& options, const std::unordered_set<std::string>& rootPaths, ScanProgress& progress,
             const ScanLog& log)
      : progress_(progress), log_(log), rootPaths_(rootPaths), scope_(options.scope) {
    for (const std::string& p : scope_.excludedPaths)
      if (!p.empty() && p[0] == '/') excludePaths_.insert(normalisePath(p));
    threads_ = std::max(1u, options.threads);
    if (!scope_.followBindMounts) loadMounts();
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      maxKept_ = std::clamp<size_t>(files.rlim_cur / 8, 1, maxKept_);
    for (const std::string& p : excludePaths_) addNamedPath(p);
    for (const std::string& p : rootPaths_) addNamedPath(p);
    if (!scope_.followBindMounts)
      for (const std::string& p : mounts_.bindMountPoints()) addNamedPath(p);
  }

  // Whether a directory at `path` is at or above a path the scope names.
  bool onNamedPath(const std::string& path) const { return namedPrefixes_.count(path) != 0; }

  // Whether a directory at path with that name would be entered (apart from
  // its file system, which is known only once it is open).
  bool wouldEnter(const std::string& path, std::string_view name) const {
    return !scope_.excludesName(name) && excludePaths_.count(path) == 0 &&
           (scope_.followBindMounts || !mounts_.isBindMount(path));
  }
  bool isOtherRoot(const std::string& path) const { return rootPaths_.count(path) != 0; }
  // Name bytes (with their NULs) of everything listed so far.
  size_t nameBytes() const { return nameBytes_.load(); }
  size_t entries() const { return entries_.load(); }

  // Returns once every reader has stopped. The nodes in starts must stay alive until then, as the
  // stack holds plain pointers. They are pushed in reverse so that the first is taken first.
  void run(const std::vector<ScannedDirectory*>& starts) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = starts.rbegin(); it != starts.rend(); ++it) stack_.push_back(*it);
      pending_ = starts.size();
    }
    std::vector<std::thread> helpers;
    try {
      // Counts from 1 because the calling thread is a reader too: 4 threads means 3 helpers.
      for (unsigned i = 1; i < threads_; ++i) helpers.emplace_back([this] { workOrGiveUp(); });
    } catch (const std::system_error& e) {
      // Out of memory or threads: fewer readers read it all the same.
      logMessage(std::string("reading with ") + std::to_string(helpers.size() + 1) + " thread(s): " + e.what());
    }
    workOrGiveUp();
    for (std::thread& t : helpers) t.join();
    // Read without the mutex, which is fine only after the joins: no helper is left to write it.
    if (failure_) std::rethrow_exception(failure_);
  }

  void logError(const std::string& message) {
    progress_.errors.fetch_add(1, std::memory_order_relaxed);
    logMessage(message);
  }
  // Holds a mutex during the callback, so the readers' messages reach it one at a time. Messages
  // that come straight here are not counted as errors.
  void logMessage(const std::string& message) {
    if (!log_) return;
    std::lock_guard<std::mutex> lock(logMutex_);
    log_(message);
  }

 private:
  // A reader that fails (out of memory, say) stops them all; the scan then
  // fails as a whole, on the thread that asked for it.
  void workOrGiveUp() {
    // An exception leaving a thread's function would end the process. The failed reader also never
    // lowers pending_ for its directory, so the others must be woken by failure_ instead of
    // waiting for zero.
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      wake_.notify_all();
    }
  }

  void work() {
    std::vector<char> buffer(64 * 1024);
    std::vector<ScannedDirectory*> found;
    for (;;) {
      ScannedDirectory* node;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty stack alone is not the end: another reader may be about to push subdirectories.
        // The work is over only when pending_ is 0.
        wake_.wait(lock, [this] { return !stack_.empty() || pending_ == 0 || failure_; });
        if (stack_.empty() || failure_) return;
        node = stack_.back();
        stack_.pop_back();
      }
      found.clear();
      // Done without the lock. Taking the node off the stack made this thread its only user.
      readDirectory(*node, buffer, found);
      bool finished;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pushed in reverse so the first child is taken next: depth first
        // keeps the stack short.
        for (auto it = found.rbegin(); it != found.rend(); ++it) stack_.push_back(*it);
        // Subdirectories are added and their parent taken off under one lock, so the count cannot
        // show 0 while work remains. A last directory with 3 subdirectories goes from 1 to 3; with
        // none it goes to 0 and ends the scan.
        pending_ += found.size();
        --pending_;
        finished = pending_ == 0;
      }
      // The end wakes everyone so that they can return. A single new directory needs only one
      // reader, and none at all needs no wake-up.
      if (finished || found.size() > 1) wake_.notify_all();
      else if (found.size() == 1) wake_.notify_one();
    }
  }

  static constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

  // Opens the directory relative to its parent, whose descriptor is kept for
  // it; or, past the bound on kept descriptors, relative to the nearest
  // ancestor whose descriptor still is, name by name down from there.
  UniqueFd openDirectory(ScannedDirectory& node) {
    if (node.parent == nullptr) return openAnyLength(node.path, node.isRoot ? kOpenFlags & ~O_NOFOLLOW : kOpenFlags);
    std::shared_ptr<KeptDescriptor> base = std::move(node.parentDescriptor);
    std::vector<const ScannedDirectory*> down{&node};
    const ScannedDirectory* above = node.parent;
    while (!base) {
      base = above->descriptor.lock();
      if (base || above->parent == nullptr) break;
      down.push_back(above);
      above = above->parent;
    }
    UniqueFd fd;
    if (!base) {
      fd = openAnyLength(above->path, above->isRoot ? kOpenFlags & ~O_NOFOLLOW : kOpenFlags);
      if (!fd) return fd;
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      std::string name((*it)->name);  // NUL-terminated
      UniqueFd next(::openat(fd ? fd.get() : base->fd.get(), name.c_str(), kOpenFlags));
      if (!next) return next;
      fd = std::move(next);
    }
    return fd;
  }

  // The directory's path, built from its names up to the nearest ancestor
  // that holds one.
  static std::string pathOf(const ScannedDirectory& node) {
    std::vector<std::string_view> names;
    const ScannedDirectory* at = &node;
    for (; at->path.empty() && at->parent != nullptr; at = at->parent) names.push_back(at->name);
    std::string path = at->path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (path.size() != 1) path.push_back('/');
      path.append(*it);
    }
    return path;
  }

  void addNamedPath(const std::string& path) {
    for (std::string prefix = path;;) {
      if (!namedPrefixes_.insert(prefix).second || prefix == "/") return;
      size_t slash = prefix.rfind('/');
      if (slash == std::string::npos) return;
      prefix.resize(slash == 0 ? 1 : slash);
    }
  }

  // Read at the first mount met, or at the start when bind mounts are left
  // out: only the table tells FUSE mounts, NFS versions and bind mounts apart.
  void loadMounts() {
    std::call_once(mountsLoaded_, [this] { mounts_ = MountTypes::load(); });
  }
  std::string_view mountTypeAt(const std::string& path) {
    loadMounts();
    return mounts_.typeAt(path);
  }

  void readDirectory(ScannedDirectory& node, std::vector<char>& buffer, std::vector<ScannedDirectory*>& found) {
    UniqueFd fd = openDirectory(node);
    if (!fd) {
      int err = errno;
      std::string path = pathOf(node);
      // Out of descriptors, a root read as empty would empty the index: the
      // scan fails instead, and is tried again.
      if (node.isRoot && (err == EMFILE || err == ENFILE || err == ENOMEM))
        throw std::system_error(err, std::generic_category(), "cannot read root " + path);
      if (node.isRoot)
        logError("cannot read root " + path + ": " + errorText(err));
      else if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
        // Another directory may stand there by now, which its parent lists
        // by the same name and kind: only another try tells.
        logMessage("skipped " + path + ": vanished or replaced while scanning");
        progress_.noteUnreadable(path);
      } else {
        logError("cannot read " + path + ": " + errorText(err));
        progress_.noteUnreadable(path);
      }
      return;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      logError("cannot stat " + pathOf(node) + ": " + errorText(errno));
      return;
    }
    if (!node.isRoot && st.st_dev != node.parentDevice) {
      struct statfs sfs;
      if (::fstatfs(fd.get(), &sfs) == 0) {
        if (scope_.excludesFileSystem(static_cast<long>(sfs.f_type), mountTypeAt(pathOf(node))))
          return;  // listed by its parent, not entered
      }
    }
    node.read = true;
    node.changeTime = changeTimeOf(st);
    node.device = st.st_dev;
    progress_.directories.fetch_add(1, std::memory_order_relaxed);

    int err = readDirectoryEntries(fd.get(), buffer.data(), buffer.size(), [&node](std::string_view name, bool isDir) {
      node.children.push_back(ScannedChild{static_cast<uint32_t>(node.names.size()),
                                           static_cast<uint32_t>(name.size()), isDir, {}});
      node.names.append(name).push_back('\0');
    });
    if (err != 0) logError("cannot list " + pathOf(node) + ": " + errorText(err));

    std::sort(node.children.begin(), node.children.end(), [&node](const ScannedChild& a, const ScannedChild& b) {
      return node.childName(a) < node.childName(b);
    });
    // Another root's directory is that root's business: leave it out here.
    if (node.onNamedPath && !rootPaths_.empty()) {
      auto last = std::remove_if(node.children.begin(), node.children.end(), [&](const ScannedChild& c) {
        return c.isDirectory && isOtherRoot(joinPath(node.path, node.childName(c)));
      });
      node.children.erase(last, node.children.end());
    }
    progress_.entries.fetch_add(node.children.size(), std::memory_order_relaxed);
    nameBytes_.fetch_add(node.names.size(), std::memory_order_relaxed);
    entries_.fetch_add(node.children.size(), std::memory_order_relaxed);
    std::shared_ptr<KeptDescriptor> kept;
    bool keepable = true;
    for (ScannedChild& c : node.children) {
      if (!c.isDirectory) continue;
      std::string_view name = node.childName(c);
      if (scope_.excludesName(name)) continue;
      auto child = std::make_unique<ScannedDirectory>();
      if (node.onNamedPath) {
        std::string path = joinPath(node.path, name);
        if (!wouldEnter(path, name)) continue;
        if (onNamedPath(path)) {
          child->path = std::move(path);
          child->onNamedPath = true;
        }
      }
      if (!kept && keepable) {
        if (kept_.fetch_add(1, std::memory_order_relaxed) < maxKept_) {
          kept = std::make_shared<KeptDescriptor>(std::move(fd), kept_);
          node.descriptor = kept;
        } else {
          kept_.fetch_sub(1, std::memory_order_relaxed);
          keepable = false;
        }
      }
      child->parent = &node;
      child->name = name;
      child->parentDevice = node.device;
      child->parentDescriptor = kept;
      c.node = std::move(child);
      found.push_back(c.node.get());
    }
  }

  ScanProgress& progress_;
  const ScanLog& log_;
  const std::unordered_set<std::string>& rootPaths_;
  const IndexScope& scope_;
  std::unordered_set<std::string> excludePaths_;
  std::once_flag mountsLoaded_;
  MountTypes mounts_;
  unsigned threads_ = 1;
  std::atomic<size_t> nameBytes_{0}, entries_{0};
  std::unordered_set<std::string> namedPrefixes_;  // every path the scope names and each folder above it
  // Descriptors kept for children waiting to be opened: one for each
  // directory between a top and the one being read that still has some.
  // Past the bound (a small share of the open-file limit) a child is opened
  // from the nearest kept ancestor down, name by name.
  size_t maxKept_ = 256;
  std::atomic<size_t> kept_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::exception_ptr failure_;  // the first reader's failure, under mutex_
  std::vector<ScannedDirectory*> stack_;
  size_t pending_ = 0;  // directories queued or being read
  std::mutex logMutex_;
};

// Adds the children of node below dirId, depth first in name order, freeing
// each directory once it is added.
void addTree(Index& index, EntryId dirId, ScannedDirectory& top) {
  if (top.changeTime != kNoChangeTime) index.setDirectoryChangeTime(dirId, top.changeTime);
  // An explicit stack instead of recursion, so a very deep tree cannot exhaust the thread's stack.
  struct Frame {
    ScannedDirectory* node;
    EntryId id;
    size_t next;
  };
  std::vector<Frame> stack{{&top, dirId, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->children.size()) {
      // The subdirectories were finished and emptied before this, so destroying them here does not
      // recurse down the tree. shrink_to_fit follows because clear() alone keeps the memory.
      f.node->children.clear();
      f.node->children.shrink_to_fit();
      f.node->names.clear();
      f.node->names.shrink_to_fit();
      stack.pop_back();
      continue;
    }
    ScannedChild& c = f.node->children[f.next++];
    // A directory's id is needed before its contents can be added. For a holding b and c, followed
    // by d, the order is a, b, c, d.
    EntryId id = index.addEntry(f.id, f.node->childName(c), c.isDirectory);
    if (c.node) {
      if (c.node->changeTime != kNoChangeTime) index.setDirectoryChangeTime(id, c.node->changeTime);
      ScannedDirectory* sub = c.node.get();
      stack.push_back(Frame{sub, id, 0});  // f is not used after this
    }
  }
}

}  // namespace

Index scanTree(const ScanOptions& options, ScanProgress& progress, const ScanLog& log) {
  std::vector<std::string> roots;
  std::unordered_set<std::string> rootPaths;
  for (const std::string& r : options.scope.roots) {
    std::string p = normalisePath(r);
    if (p.empty() || p[0] != '/') {
      if (log) log("skipped root " + r + ": not an absolute path");
      progress.errors.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (rootPaths.insert(p).second) roots.push_back(p);
  }
  std::sort(roots.begin(), roots.end(),
            [](const std::string& a, const std::string& b) { return Index::compareRootPaths(a, b) < 0; });

  TreeReader reader(options, rootPaths, progress, log);
  std::vector<std::unique_ptr<ScannedDirectory>> nodes;
  std::vector<ScannedDirectory*> starts;
  for (const std::string& r : roots) {
    auto node = std::make_unique<ScannedDirectory>();
    node->path = r;
    node->isRoot = true;
    node->onNamedPath = true;
    starts.push_back(node.get());
    nodes.push_back(std::move(node));
  }
  reader.run(starts);

  Index index;
  size_t entries = reader.entries() + nodes.size();
  size_t nameBytes = reader.nameBytes();
  for (const std::string& r : roots) nameBytes += r.size() + 1;
  index.reserve(entries, nameBytes);
  index.deferNameFilter();
  for (auto& node : nodes) {
    if (!node->read) continue;  // missing or not a directory: logged by the reader
    EntryId root = index.addRoot(node->path);
    progress.entries.fetch_add(1, std::memory_order_relaxed);
    addTree(index, root, *node);
  }
  index.rebuildNameFilter();
  index.reserveHeadroom();
  return index;
}

// Locked because readers on different threads report here.
void ScanProgress::noteUnreadable(std::string path) {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  unreadable_.push_back(std::move(path));
}

std::vector<std::string> ScanProgress::takeUnreadable() {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  // Hands the list over and leaves an empty one, so a path is returned once for each time it was
  // noted.
  return std::exchange(unreadable_, {});
}

ScannedSubtree readSubtree(const std::string& path, const ScanOptions& options, ScanProgress& progress,
                           const ScanLog& log) {
  std::unordered_set<std::string> rootPaths;
  for (const std::string& r : options.scope.roots) rootPaths.insert(normalisePath(r));
  ScannedSubtree out;
  out.path_ = normalisePath(path);
  TreeReader reader(options, rootPaths, progress, log);
  struct stat st;
  if (!statAnyLength(out.path_, false, st)) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) reader.logError("cannot stat " + out.path_ + ": " + errorText(err));
    return out;
  }
  out.isDirectory_ = S_ISDIR(st.st_mode);
  if (out.isDirectory_ && rootPaths.count(out.path_)) return out;  // indexed as a root of its own
  out.exists_ = true;
  progress.entries.fetch_add(1, std::memory_order_relaxed);
  size_t slash = out.path_.rfind('/');
  std::string name = out.path_.substr(slash + 1);
  if (!out.isDirectory_ || !reader.wouldEnter(out.path_, name)) return out;
  std::string parentPath = slash == 0 ? std::string("/") : out.path_.substr(0, slash);
  struct stat pst;
  auto node = std::make_shared<ScannedDirectory>();
  node->path = out.path_;
  node->onNamedPath = reader.onNamedPath(out.path_);
  node->parentDevice = statAnyLength(parentPath, true, pst) ? pst.st_dev : st.st_dev;
  reader.run({node.get()});
  if (node->read) out.tree_ = std::move(node);
  return out;
}

// Replaces whatever parent holds under name. The position comes from parent and name alone; the
// path the subtree was read from is not compared with them.
EntryId insertSubtree(Index& index, EntryId parent, std::string_view name, ScannedSubtree&& subtree) {
  if (parent >= index.size() || !index.isLive(parent) || !index.isDirectory(parent))
    throw std::invalid_argument("parent is not a live directory");
  EntryId existing = index.findChild(parent, name);
  // Happens before the check for existence, so a path that is gone from the disk also leaves the
  // index. The return value is then kNoEntry.
  if (existing != kNoEntry) index.removeEntry(existing);
  if (!subtree.exists_) return kNoEntry;
  EntryId id = index.addEntry(parent, name, subtree.isDirectory_);
  if (subtree.tree_) addTree(index, id, *subtree.tree_);
  subtree.tree_.reset();
  return id;
}

EntryId scanSubtree(Index& index, EntryId parent, std::string_view name, const ScanOptions& options,
                    ScanProgress& progress, const ScanLog& log) {
  if (parent >= index.size() || !index.isLive(parent) || !index.isDirectory(parent))
    throw std::invalid_argument("parent is not a live directory");
  // The index's own roots are left out too, should they differ from the options'.
  ScanOptions withRoots = options;
  for (EntryId r : index.roots()) withRoots.scope.roots.emplace_back(index.rootPath(r));
  ScannedSubtree subtree = readSubtree(joinPath(index.pathOf(parent), name), withRoots, progress, log);
  return insertSubtree(index, parent, name, std::move(subtree));
}

}  // namespace trovex
