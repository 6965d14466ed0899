#include "trovex/service/process_memory.h"

#include <cstdio>
#include <cstring>

namespace trovex {

ProcessMemory processMemory() {
  ProcessMemory out;
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return out;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) out.residentBytes = kb * 1024;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) out.peakResidentBytes = kb * 1024;
  }
  std::fclose(status);
  return out;
}

}  // namespace trovex
