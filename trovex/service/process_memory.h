// How much memory this process holds, as the kernel counts it: beside the
// index's own count, it shows what else is held (caches, the allocator's
// free pages, an old index kept by cached result lists).
#pragma once

#include <cstdint>

namespace trovex {

struct ProcessMemory {
  uint64_t residentBytes = 0;
  uint64_t peakResidentBytes = 0;
};

// Zeros where the kernel does not say.
ProcessMemory processMemory();

}  // namespace trovex
