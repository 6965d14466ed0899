#include "trovex/service/process_memory.h"

#include <malloc.h>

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

void tuneAllocator() {
  // Blocks of 256 KiB and more (result lists, a search's parts, a scan's
  // scratch arrays) are mapped on their own and handed back the moment
  // they are freed. By default the threshold climbs after each such free,
  // and the blocks then stay in the threads' heaps, resident, until a trim.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // A thread's heap shrinks as soon as its free top passes this: the trim
  // hands back free pages inside the heaps, not the free top of a thread's
  // heap, and with a larger threshold each scanner and search thread kept
  // up to that much resident for good.
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
  // Small blocks are merged as soon as they are freed. Kept apart instead,
  // the scan's scratch was merged only by the trim after an index is
  // installed, into the free top of a thread's heap, which the trim does not
  // shrink: 45 MB stayed resident after one scan in eight at a million
  // entries.
  mallopt(M_MXFAST, 0);
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace trovex
