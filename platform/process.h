// What the tool asks of the operating system about its own process.
#pragma once
#include <string>

namespace platform {

// Full path of the running executable, as the system reports it.
std::string ExecutablePath();
// Full path of the executable or shared library that holds `address`.
std::string ModulePathOf(const void* address);
// 1 when a debugger traces the process, 0 otherwise.
int DebuggerFlag();
void Sleep(unsigned milliseconds);

}  // namespace platform
