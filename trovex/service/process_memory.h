// How much memory this process holds, as the kernel counts it, and how the
// allocator is told to hand freed memory back: beside the index's own
// count, the resident size shows what else is held (caches, the
// allocator's free pages, an old index kept by cached result lists).
#pragma once

#include <cstdint>

namespace trovex {

struct ProcessMemory {
  uint64_t residentBytes = 0;
  uint64_t peakResidentBytes = 0;
};

// Zeros where the kernel does not say.
ProcessMemory processMemory();

// Sets the allocator up for a long-running service whose big blocks come
// and go (a scan's scratch, result lists, a search's parts): once, before
// any thread starts.
void tuneAllocator();
// Hands the allocator's free pages back to the system.
void releaseFreedMemory();

}  // namespace trovex
