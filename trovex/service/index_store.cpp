#include "trovex/service/index_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"
#include "protocol/runtime_paths.h"
#include "trovex/index/index_file.h"

namespace trovex {

std::string settingsKey(const IndexScope& scope) {
  std::vector<std::string> r = scope.roots, e = scope.excludedPaths;
  std::sort(r.begin(), r.end());
  std::sort(e.begin(), e.end());
  // FNV-1a over "root\0...\1exclude\0...": stable across runs and builds.
  // What is left as it is by default adds nothing, so that the key of a
  // scope without them stays what it was before they existed.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  for (const auto& s : r) feed(std::string_view(s.data(), s.size() + 1));
  feed("\1");
  for (const auto& s : e) feed(std::string_view(s.data(), s.size() + 1));
  if (!scope.excludedNames.empty()) {
    std::vector<std::string> n = scope.excludedNames;
    std::sort(n.begin(), n.end());
    feed("\2");
    for (const auto& s : n) feed(std::string_view(s.data(), s.size() + 1));
  }
  std::vector<std::string> types = scope.excludedFileSystems, defaults = defaultExcludedFileSystems();
  std::sort(types.begin(), types.end());
  std::sort(defaults.begin(), defaults.end());
  if (types != defaults) {
    feed("\3");
    for (const auto& s : types) feed(std::string_view(s.data(), s.size() + 1));
  }
  if (!scope.followBindMounts) feed("\4");
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

IndexStore::IndexStore(std::string directory, const IndexScope& scope, uint32_t pauseMs)
    : directory_(std::move(directory)), roots_(scope.roots), pauseMs_(pauseMs) {
  path_ = directory_ + "/index-" + settingsKey(scope);
}

std::optional<Index> IndexStore::load(std::string& whyNot) const {
  // A directory someone else can write to may hold a file planted to show
  // names that do not exist or to hide ones that do.
  if (PrivateDirCheck dir = checkOwnDirectory(directory_); !dir.ok() && dir.status != PrivateDirStatus::Missing) {
    whyNot = dir.message;
    return std::nullopt;
  }
  std::optional<Index> index = loadIndex(path_, whyNot);
  if (!index) return index;
  // The name says which settings wrote it; the roots inside must agree.
  for (EntryId r : index->roots()) {
    std::string_view p = index->rootPath(r);
    if (std::find(roots_.begin(), roots_.end(), p) == roots_.end()) {
      whyNot = path_ + " holds root " + std::string(p) + ", which is not indexed now";
      return std::nullopt;
    }
  }
  return index;
}

std::string IndexStore::save(const Index& index) const {
  if (PrivateDirCheck dir = ensureOwnDirectory(directory_); !dir.ok()) throw std::runtime_error(dir.message);
  std::string fresh = path_ + ".new";
  saveIndex(index, fresh);  // complete and synced on return
  if (pauseMs_) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
  std::string setAside;
  int rc = ::rename(fresh.c_str(), path_.c_str());
  if (rc != 0 && errno == EISDIR) {
    // Left there, it would fail every save, and every start would scan in full.
    for (int n = 1; n <= 100 && setAside.empty(); ++n) {
      std::string aside = path_ + ".set-aside-" + std::to_string(n);
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0 || errno != ENOENT) continue;
      if (::rename(path_.c_str(), aside.c_str()) == 0) setAside = aside;
    }
    rc = ::rename(fresh.c_str(), path_.c_str());
  }
  if (rc != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    throw std::system_error(err, std::generic_category(), "cannot rename " + fresh + " to " + path_);
  }
  UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot sync directory " + directory_);
  return setAside;
}

int IndexStore::removeLeftovers() const {
  // readdir gives bare names, so the directory and its slash are cut off.
  std::string base = path_.substr(directory_.size() + 1);
  std::string prefixes[] = {base + ".new", base + ".tmp-"};
  int removed = 0;
  if (!checkOwnDirectory(directory_).ok()) return 0;
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    for (const std::string& p : prefixes)
      if (name.substr(0, p.size()) == p && ::unlinkat(::dirfd(dir), d->d_name, 0) == 0) {
        ++removed;
        break;
      }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace trovex
