// trovex: the per-user file-name index service, and its status/stop commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/messages.h"
#include "protocol/runtime_paths.h"
#include "trovex/service/command_line.h"
#include "trovex/service/config_file.h"
#include "trovex/service/control_client.h"
#include "trovex/service/detach.h"
#include "trovex/service/logger.h"
#include "trovex/service/process_memory.h"
#include "trovex/service/service.h"
#include "trovex/service/service_manager_notice.h"
#include "trovex/service/service_settings.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Asked to serve in the foreground (as the systemd unit asks) while another
// instance serves: not a success, or the unit would just end as if done.
constexpr int kExitAlreadyRunning = 3;
constexpr size_t kMaxLogBytes = 8u << 20;

void complain(const std::string& message) { std::fprintf(stderr, "trovex: %s\n", message.c_str()); }

int runControl(trovex::CommandMode mode) {
  using namespace std::chrono_literals;
  trovex::RuntimePaths paths = trovex::runtimePaths();
  trovex::ControlResult r =
      mode == trovex::CommandMode::Status ? trovex::queryStatus(paths, 10s) : trovex::stopService(paths, 10s, 60s);
  switch (r.status) {
    case trovex::ControlStatus::Ok:
      if (mode == trovex::CommandMode::Status) std::fputs(r.text.c_str(), stdout);
      // What the service had to say as it stopped (its index not saved, say).
      if (mode == trovex::CommandMode::Stop && !r.text.empty()) std::fprintf(stderr, "trovex: %s", r.text.c_str());
      return kExitOk;
    case trovex::ControlStatus::NotRunning:
      std::fputs("trovex is not running\n", stderr);
      // Stopping what is not running has reached its goal.
      return mode == trovex::CommandMode::Stop ? kExitOk : kExitFailure;
    case trovex::ControlStatus::TooOld:
    case trovex::ControlStatus::Failed:
      complain(r.text);
      return kExitFailure;
  }
  return kExitFailure;
}

int startAndServe(const trovex::CommandLine& commandLine, trovex::ServiceSettings settings, trovex::Logger& log);

// Standard streams the caller left closed are opened on /dev/null: any
// descriptor the service opens would take their place, and detaching puts
// /dev/null over them.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: this one
    if (null != fd && null >= 0) ::close(null);
  }
}

// The descriptors above the standard streams, all of them the caller's, as
// nothing of the service's own is open yet.
std::vector<int> inheritedDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
  }
  long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  return fds;
}

int runService(const trovex::CommandLine& commandLine) {
  // Everything the service creates (log, socket, lock) is for this user alone.
  ::umask(077);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd = "/";

  trovex::Logger log;
  // Whatever the caller left open would stay open for as long as a
  // background service runs: a pipe the caller waits on for its end, say.
  // They go once the settings are read, which may name one (/dev/fd/N).
  std::vector<int> inherited;
  if (!commandLine.foreground) {
    openClosedStandardStreams();
    inherited = inheritedDescriptors();
    std::string dir = trovex::xdgStateHome() + "/trovex";
    // The log names the roots and the socket: it goes only where no one else
    // can plant a link or a file for it.
    if (trovex::PrivateDirCheck own = trovex::ensureOwnDirectory(dir); !own.ok()) throw std::runtime_error(own.message);
    log.redirect(trovex::openLogFile(dir + "/trovex.log", kMaxLogBytes));
  }
  try {
    trovex::ServiceSettings settings = trovex::resolveSettings(commandLine, cwd);
    for (int fd : inherited) ::close(fd);
    // Told on standard error, whoever started it; the service starts all
    // the same and indexes such a root once it is there.
    for (const std::string& problem : trovex::rootProblems(settings.scope)) {
      complain(problem);
      if (!commandLine.foreground) log.log(problem);
    }
    return startAndServe(commandLine, std::move(settings), log);
  } catch (const std::exception& e) {
    // Started by a client, the service's standard error goes nowhere: the
    // log is where the reason can be read.
    if (!commandLine.foreground) log.log(std::string("cannot start: ") + e.what());
    throw;
  }
}

int startAndServe(const trovex::CommandLine& commandLine, trovex::ServiceSettings settings, trovex::Logger& log) {
  trovex::ServiceOptions options;
  options.settings = std::move(settings);
  // Every path is absolute from here on. A working directory held below a
  // root would keep its file system from being unmounted.
  if (::chdir("/") != 0) throw std::system_error(errno, std::generic_category(), "chdir /");
  options.version = TROVEX_VERSION;
  options.hooks = commandLine.hooks;

  trovex::Service service(std::move(options), log);
  if (service.prepare() == trovex::Service::Prepared::AlreadyRunning) {
    std::fputs("trovex is already running\n", stderr);
    if (!commandLine.foreground) return kExitOk;
    trovex::notifyServiceManager("STATUS=another trovex already serves this user");
    return kExitAlreadyRunning;
  }

  trovex::Detached detached;
  if (!commandLine.foreground) {
    std::fflush(nullptr);
    detached = trovex::detachProcess();
    if (!detached.inChild) {
      service.handOver();
      // The socket is already listening; wait only for the child's main loop.
      if (trovex::waitForChild(detached.pipe, std::chrono::seconds(10))) return kExitOk;
      complain("the service failed to start; see " + trovex::xdgStateHome() + "/trovex/trovex.log");
      return kExitFailure;
    }
  }
  bool clean = service.serve([&] {
    trovex::reportReady(detached.pipe, true);
    if (commandLine.foreground) trovex::notifyServiceManager("READY=1\nSTATUS=serving");
  });
  if (!clean) std::_Exit(kExitOk);  // socket removed, lock released; a busy thread must not be unwound
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  trovex::tuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  trovex::CommandLine commandLine;
  try {
    commandLine = trovex::parseCommandLine(args);
  } catch (const trovex::UsageError& e) {
    complain(e.what());
    std::fputs("Try 'trovex --help'.\n", stderr);
    return kExitUsage;
  }
  try {
    switch (commandLine.mode) {
      case trovex::CommandMode::Help:
        std::fputs(trovex::usageText().c_str(), stdout);
        return kExitOk;
      case trovex::CommandMode::Version:
        std::printf("trovex %s (protocol %u)\n", TROVEX_VERSION, unsigned{trovex::protocol::kProtocolVersion});
        return kExitOk;
      case trovex::CommandMode::Status:
      case trovex::CommandMode::Stop:
        return runControl(commandLine.mode);
      case trovex::CommandMode::Run:
        return runService(commandLine);
    }
  } catch (const trovex::ConfigError& e) {
    complain(e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    complain(e.what());
    return kExitFailure;
  }
  return kExitFailure;
}
