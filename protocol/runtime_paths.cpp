/*
 * Works out where the socket and lock live, creates or checks the directories around them, and
 * finds the per-user base directories. Paths come from the environment first and from the uid or
 * the user database second. The create functions make a directory and then run the same check as
 * for an existing one, so a directory that was already there gets no easier treatment. Results
 * come back as a status with a message; only the home lookup throws.
 */
#include "protocol/runtime_paths.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace trovex {

namespace {

// An environment value that may be used as a base directory: set, absolute.
// Relative values are ignored, as the XDG rules ask.
const char* absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails the slash test too, so it counts as unset.
  if (v == nullptr || v[0] != '/') return nullptr;
  return v;
}

// Stops at one character so that the root survives: "/a//" becomes "/a", and "//" becomes "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string describe(const std::string& path, const char* what) { return path + ": " + what; }

}  // namespace

RuntimePaths runtimePaths() {
  RuntimePaths p;
  if (const char* runtime = absoluteEnv("XDG_RUNTIME_DIR"))
    p.directory = withoutTrailingSlashes(runtime) + "/trovex";
  else
    p.directory = "/tmp/trovex-" + std::to_string(::getuid());
  // A runtime directory of "/" gives "/" + "/trovex" = "//trovex"; dropping one slash leaves
  // "/trovex".
  if (p.directory.rfind("//", 0) == 0) p.directory.erase(0, 1);  // XDG_RUNTIME_DIR=/
  p.socket = p.directory + "/socket";
  p.lock = p.directory + "/lock";
  return p;
}

namespace {
// Reports the first rule that fails: existence, type, owner, then mode. lstat looks at the name
// itself, so a link to a good directory is still refused.
PrivateDirCheck checkDirectory(const std::string& path, mode_t forbidden, const char* rule) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {PrivateDirStatus::Missing, describe(path, "does not exist")};
    return {PrivateDirStatus::Error, describe(path, std::strerror(errno))};
  }
  if (S_ISLNK(st.st_mode)) return {PrivateDirStatus::NotDirectory, describe(path, "is a symbolic link")};
  if (!S_ISDIR(st.st_mode)) return {PrivateDirStatus::NotDirectory, describe(path, "is not a directory")};
  if (st.st_uid != ::getuid())
    return {PrivateDirStatus::WrongOwner,
            describe(path, ("is owned by uid " + std::to_string(st.st_uid) + ", not by us").c_str())};
  // Mode 0750 shows the difference between the callers: with 077 the group bits 050 remain and it
  // is refused, with 022 nothing remains and it passes.
  if ((st.st_mode & forbidden) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return {PrivateDirStatus::WrongMode, describe(path, (std::string("has mode ") + mode + ", " + rule).c_str())};
  }
  return {};
}
}  // namespace

PrivateDirCheck checkPrivateDirectory(const std::string& path) {
  return checkDirectory(path, 077, "group/other access must be off");
}

PrivateDirCheck checkOwnDirectory(const std::string& path) {
  return checkDirectory(path, 022, "group/other write access must be off");
}

PrivateDirCheck ensureOwnDirectory(const std::string& path) {
  // The parents as `mkdir -p` makes them. By hand: the standard library's
  // version brings its locale machinery into the client library, which
  // every run of the tool then loads and initialises.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    struct stat st {};
    // stat follows links here, so a parent may be a symbolic link; only the last component is held
    // to the stricter lstat check.
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST covers another process creating the parent in between. If a plain file has the name,
    // the mkdir one level down fails instead.
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
      return {PrivateDirStatus::Error, describe(parent, std::strerror(errno))};
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return {PrivateDirStatus::Error, describe(path, std::strerror(errno))};
  return checkOwnDirectory(path);
}

bool socketPeerIsThisUser(int fd) {
  // The kernel fills in these credentials, not the peer. A failed call or a short answer counts as
  // another user.
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::getuid();
}

PrivateDirCheck ensurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return {PrivateDirStatus::Error, describe(path, std::strerror(errno))};
  return checkPrivateDirectory(path);
}

std::string homeDirectory() {
  if (const char* home = absoluteEnv("HOME")) return withoutTrailingSlashes(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with a null result means the uid has no entry. The strings of pw lie in buffer,
  // so the directory is copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return withoutTrailingSlashes(found->pw_dir);
  throw std::runtime_error("no home directory: HOME is unset and the user database has none");
}

namespace {
std::string xdgHome(const char* variable, const char* fallback) {
  if (const char* v = absoluteEnv(variable)) return withoutTrailingSlashes(v);
  std::string home = homeDirectory();
  // A home of "/" is replaced by nothing, giving "/.config" and not "//.config".
  return (home == "/" ? std::string() : home) + "/" + fallback;
}
}  // namespace

std::string xdgConfigHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }
std::string xdgStateHome() { return xdgHome("XDG_STATE_HOME", ".local/state"); }
std::string xdgCacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }

}  // namespace trovex
