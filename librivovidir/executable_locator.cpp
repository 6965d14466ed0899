#include "librivovidir/executable_locator.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/lexical_path.h"
#include "librivovidir/directory_resolution.h"

#ifndef RIVOVIDIR_LIBDIR_TO_BINDIR
#define RIVOVIDIR_LIBDIR_TO_BINDIR "../bin"
#endif

namespace rivovidir {

// Shared with the service.
using trovex::joinPath;
using trovex::resolveLexically;

namespace {

// The first occurrence keeps its place in the search order. The comparison is by exact text, so
// /usr/bin and /usr/bin/ count as two.
void addOnce(std::vector<std::string>& dirs, std::string dir) {
  for (const std::string& known : dirs) {
    if (known == dir) return;
  }
  dirs.push_back(std::move(dir));
}

}  // namespace

std::vector<std::string> executableSearchDirs(std::string_view libraryDir,
                                              std::string_view pathVariable) {
  std::vector<std::string> dirs;
  if (!libraryDir.empty()) {
    addOnce(dirs, std::string(libraryDir));
    addOnce(dirs, resolveLexically(libraryDir, "../bin"));
    addOnce(dirs, resolveLexically(libraryDir, "../libexec"));
    // A multiarch library directory (lib/<triplet>) sits one level deeper
    // than lib/, so the installed program directory is found from the
    // relative path that the build knows.
    addOnce(dirs, resolveLexically(libraryDir, RIVOVIDIR_LIBDIR_TO_BINDIR));
  }
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends; start equal to the size is just an
  // empty last entry.
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(':', start);
    if (end == std::string_view::npos) end = pathVariable.size();
    std::string_view entry = pathVariable.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') addOnce(dirs, std::string(entry));
    start = end + 1;
  }
  return dirs;
}

bool isRegularExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories carry execute bits too, hence the type test; access() then asks about the real
  // user, not the effective one.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findExecutable(const std::vector<std::string>& dirs,
                                          std::string_view name) {
  for (const std::string& dir : dirs) {
    std::string candidate = joinPath(dir, name);
    if (isRegularExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

std::string directoryOfThisLibrary() {
  Dl_info info{};
  // Any function defined in this library identifies its file.
  if (::dladdr(reinterpret_cast<void*>(&directoryOfThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return {};
  }
  std::string file = info.dli_fname;
  if (file.front() != '/') {
    std::optional<std::string> cwd = currentDirectory();
    if (!cwd) return {};
    file = resolveLexically(*cwd, file);
  }
  size_t slash = file.rfind('/');
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// Taken while the library loads: a program that loaded it by a relative
// name may change its directory later, and the same name would then lead
// to whatever lies there, another user's program included.
const std::string kDirectoryAtLoad = directoryOfThisLibrary();

}  // namespace

std::string ownLibraryDirectory() { return kDirectoryAtLoad; }

namespace {

// Why the file or folder at `path` (followed if a symlink) could be changed
// by someone other than root or `uid`; empty when it cannot.
std::string ownershipFault(const std::string& path, uid_t uid, bool isFolder) {
  // A link is an entry of its own: in a sticky folder anyone may add one,
  // leading wherever they like, so its owner counts as well as its target's.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != uid)
    return path + " belongs to uid " + std::to_string(link.st_uid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != uid) return path + " belongs to uid " + std::to_string(st.st_uid);
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(isFolder && (st.st_mode & S_ISVTX) != 0)) return path + " may be written by others";
  return {};
}

// The fault of the file at `path` or of a folder above it, from the nearest up.
std::string chainFault(const std::string& path, uid_t uid) {
  if (std::string fault = ownershipFault(path, uid, false); !fault.empty()) return fault;
  for (std::string folder = path; folder != "/";) {
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (std::string fault = ownershipFault(folder, uid, true); !fault.empty()) return fault;
  }
  return {};
}

}  // namespace

std::string untrustedExecutableReason(const std::string& path, uid_t uid) {
  if (path.empty() || path.front() != '/') return path + " is not an absolute path";
  if (std::string fault = chainFault(resolveLexically("/", path), uid); !fault.empty()) return fault;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return path + ": " + std::strerror(errno);
  return chainFault(real.get(), uid);
}

std::optional<std::string> findServiceExecutable() {
  const char* path = std::getenv("PATH");
  // With PATH unset, exec would use the system default; do the same.
  std::string pathVariable = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  return findExecutable(executableSearchDirs(ownLibraryDirectory(), pathVariable),
                        kServiceExecutableName);
}

}  // namespace rivovidir
