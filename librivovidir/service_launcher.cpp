#include "librivovidir/service_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace rivovidir {

namespace {

// Owns the spawn attribute objects so every exit path destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare() {
    if (!attrOk_ || !actionsOk_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The two signal sets below take effect only because their flags are set here.
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    for (int fd = 0; fd <= 2; ++fd) {
      int mode = fd == 0 ? O_RDONLY : O_WRONLY;
      // File actions run in the child in the order added, so 0 to 2 are on /dev/null before
      // everything from 3 up is closed.
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0)) {
        return rc;
      }
    }
    // Whatever the caller left without close-on-exec stays behind.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

}  // namespace

pid_t spawnDetached(const std::string& executable) {
  SpawnSetup setup;
  if (int rc = setup.prepare()) {
    // The posix_spawn family returns its error number instead of setting errno.
    errno = rc;
    return -1;
  }
  std::string argv0 = executable;
  char* argv[] = {argv0.data(), nullptr};
  pid_t child = -1;
  int rc = ::posix_spawn(&child, executable.c_str(), setup.actions(), setup.attr(), argv, environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return child;
}

bool reapIfExited(pid_t child, bool& exitedWithFailure) {
  // Stays false when the child was reaped elsewhere, since its status is then lost.
  exitedWithFailure = false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (got < 0) return true;  // ECHILD: the caller reaps its own children
  // Exit code 0 gives false; exit code 3 or death by a signal gives true.
  exitedWithFailure = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return true;
}

void reapInBackground(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the caller exits.
  }
}

}  // namespace rivovidir
