#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <vector>

#include "platform/process.h"

namespace platform {

namespace {

// The whole path, however long: a full buffer means it was cut.
std::string FileNameOf(HMODULE module) {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD length = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) return std::string(buffer.data(), length);
    if (buffer.size() >= 32768) return std::string();  // longer than any path the system takes
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string ExecutablePath() { return FileNameOf(nullptr); }

std::string ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(address), &module))
    return std::string();
  return FileNameOf(module);
}

int DebuggerFlag() { return IsDebuggerPresent() ? 1 : 0; }

void Sleep(unsigned milliseconds) { ::Sleep(milliseconds); }

}  // namespace platform
