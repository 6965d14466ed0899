// Backing the pages of a fresh buffer in one call rather than a page fault
// per page: one trap into the kernel instead of many, and traps are slow on
// virtual machines. Shared by the tool's POSIX platform layer, the protocol
// and the client library.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which is harmless
#endif

namespace trovex {

// x86 pages are always 4 KB: asking sysconf would cost its own page faults,
// which in a run this short is what the prefaulting is there to save.
inline uintptr_t memoryPageSize() {
#if defined(__x86_64__) || defined(__i386__)
  return 4096;
#else
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
#endif
}

// Only a hint: a failure changes nothing.
inline void prefaultForWriting(void* data, size_t size) {
  const uintptr_t page = memoryPageSize();
  // Whole pages around the buffer: pages it shares are mapped anyway.
  uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace trovex
