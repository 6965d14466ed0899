/*
 * Asks the kernel with madvise to map pages before they are used. PrefaultModule walks the loaded
 * modules until PrefaultIfHolder meets the one whose loadable segments hold the address; each of
 * its segments then goes to a Populator, which rounds to whole pages, joins neighbours and makes
 * the calls. The results of madvise are ignored, so pages that it refuses simply fault in later.
 */
#include "platform/memory.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "common/prefault.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14, like MADV_POPULATE_WRITE
#endif

namespace platform {

namespace {

struct ModuleSearch {
  uintptr_t address;
  uintptr_t page;
};

bool Holds(const dl_phdr_info& module, uintptr_t address) {
  for (int i = 0; i < module.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module.dlpi_phdr[i];
    uintptr_t begin = module.dlpi_addr + segment.p_vaddr;
    // Comparing the distance from begin avoids an end address that could wrap around.
    if (segment.p_type == PT_LOAD && address >= begin && address - begin < segment.p_memsz) return true;
  }
  return false;
}

// Neighbouring ranges with the same advice go out as one call.
class Populator {
 public:
  explicit Populator(uintptr_t page) : page_(page) {}
  // Sends the last range, which no later add() would push out.
  ~Populator() { flush(); }

  void add(uintptr_t begin, uintptr_t end, int advice) {
    // Rounds outwards, for a page size that is a power of two: with 4096, 0x1234 to 0x2010 becomes
    // 0x1000 to 0x3000.
    begin &= ~(page_ - 1);
    end = (end + page_ - 1) & ~(page_ - 1);
    if (begin >= end) return;
    if (begin == end_ && advice == advice_) {
      end_ = end;
      return;
    }
    flush();
    begin_ = begin;
    end_ = end;
    advice_ = advice;
  }

 private:
  void flush() {
    if (begin_ < end_) (void)::madvise(reinterpret_cast<void*>(begin_), end_ - begin_, advice_);
    begin_ = end_ = 0;
  }

  uintptr_t page_;
  uintptr_t begin_ = 0;
  uintptr_t end_ = 0;
  int advice_ = 0;
};

int PrefaultIfHolder(dl_phdr_info* module, size_t, void* data) {
  const ModuleSearch& search = *static_cast<const ModuleSearch*>(data);
  if (!Holds(*module, search.address)) return 0;
  // The start of the writable segment is made read-only after relocation
  // and refuses to be populated for writing.
  uintptr_t readOnlyEnd = 0;
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module->dlpi_phdr[i];
    if (segment.p_type == PT_GNU_RELRO) readOnlyEnd = module->dlpi_addr + segment.p_vaddr + segment.p_memsz;
  }
  readOnlyEnd &= ~(search.page - 1);  // the loader protects whole pages only
  Populator populate(search.page);
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t begin = module->dlpi_addr + segment.p_vaddr;
    uintptr_t end = begin + segment.p_memsz;
    if ((segment.p_flags & PF_W) == 0) {
      populate.add(begin, end, MADV_POPULATE_READ);
      continue;
    }
    // With readOnlyEnd 0x4000, a segment from 0x3d10 to 0x5200 is populated for reading up to
    // 0x4000 and for writing from there.
    uintptr_t writable = begin < readOnlyEnd ? readOnlyEnd : begin;
    if (writable > begin) populate.add(begin, writable, MADV_POPULATE_READ);
    populate.add(writable, end, MADV_POPULATE_WRITE);
  }
  // A non-zero result ends the walk of dl_iterate_phdr.
  return 1;
}

}  // namespace

void PrefaultForWriting(void* data, size_t size) { trovex::prefaultForWriting(data, size); }

void PrefaultModule(const void* address) {
  ModuleSearch search{reinterpret_cast<uintptr_t>(address), trovex::memoryPageSize()};
  dl_iterate_phdr(PrefaultIfHolder, &search);
}

}  // namespace platform
