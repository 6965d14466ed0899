// Where the service and its clients meet, and the per-user XDG directories.
//
// The socket lives in a directory only its user can enter: that, and the
// SO_PEERCRED check of the service, keep other users away from the index of
// this user's files. The service creates the directory; clients only check it.
#pragma once

#include <string>

namespace trovex {

struct RuntimePaths {
  std::string directory;  // $XDG_RUNTIME_DIR/trovex, else /tmp/trovex-<uid>
  std::string socket;     // <directory>/socket
  std::string lock;       // <directory>/lock: flock held by the running service
};

// From the current environment and uid.
RuntimePaths runtimePaths();

enum class PrivateDirStatus {
  Ok,
  Missing,
  NotDirectory,  // includes a symbolic link, which is never followed
  WrongOwner,
  WrongMode,     // any group or other permission bit
  Error,         // lstat/mkdir failed for another reason
};

struct PrivateDirCheck {
  PrivateDirStatus status = PrivateDirStatus::Ok;
  std::string message;  // for a log or the user; empty when Ok
  bool ok() const { return status == PrivateDirStatus::Ok; }
};

// Checks that `path` is a real directory owned by the current uid with no
// group/other bits.
PrivateDirCheck checkPrivateDirectory(const std::string& path);

// Checks that `path` is a real directory owned by the current uid that no
// other user can write to: what the service reads back from it is its own.
PrivateDirCheck checkOwnDirectory(const std::string& path);

// Creates `path` if missing (mode 0700, its parents as the umask says), then
// checks it as checkOwnDirectory does.
PrivateDirCheck ensureOwnDirectory(const std::string& path);

// True when the other end of the connected local socket `fd` runs as the
// current uid. The socket directory is checked by name, which a swap of
// directories can beat between the check and the connect; this cannot.
bool socketPeerIsThisUser(int fd);

// Creates `path` with mode 0700 if missing (its parent must exist), then checks
// it. An existing directory is never chmod-ed: a wrong one is refused.
PrivateDirCheck ensurePrivateDirectory(const std::string& path);

// The XDG base directories: the variable when it holds an absolute path, else
// the usual fallback under the home directory. Throw std::runtime_error when
// no home directory can be found.
std::string homeDirectory();
std::string xdgConfigHome();  // $XDG_CONFIG_HOME, else ~/.config
std::string xdgStateHome();   // $XDG_STATE_HOME, else ~/.local/state
std::string xdgCacheHome();   // $XDG_CACHE_HOME, else ~/.cache

}  // namespace trovex
