// Memory as the operating system hands it out.
#pragma once
#include <cstddef>

namespace platform {

// Backs the pages of a fresh buffer at once, before they are written: one
// call instead of a page fault per page, where faults are slow (virtual
// machines). Only a hint: a failure changes nothing.
void PrefaultForWriting(void* data, size_t size);

}  // namespace platform
