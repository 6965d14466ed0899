#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace platform {

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  // The main program is reported under the name it was started with, which
  // need not be its file at all: it is known by its link map instead.
  link_map* program = nullptr;
  if (void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)) {
    if (dlinfo(self, RTLD_DI_LINKMAP, &program) != 0) program = nullptr;
    dlclose(self);
  }
  if (module == program) return ExecutablePath();
  char resolved[4096];
  return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string(info.dli_fname);
}

int DebuggerFlag() {
  // A tracer shows as a non-zero TracerPid in the process status. Its line is
  // near the top; the scan is by hand because every C library routine met
  // for the first time costs a page fault at the very end of the run.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, text + used, sizeof text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof text) break;
  }
  ::close(fd);
  static constexpr char kKey[] = "TracerPid:";
  constexpr size_t kKeyLength = sizeof kKey - 1;
  for (size_t line = 0; line < used;) {
    size_t i = 0;
    while (i < kKeyLength && line + i < used && text[line + i] == kKey[i]) ++i;
    if (i == kKeyLength) {
      for (size_t at = line + i; at < used && text[at] != '\n'; ++at)
        if (text[at] >= '1' && text[at] <= '9') return 1;  // only a pid of 0 has no other digit
      return 0;
    }
    while (line < used && text[line] != '\n') ++line;
    ++line;
  }
  return 0;
}

void Sleep(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace platform
