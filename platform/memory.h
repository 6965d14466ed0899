// Memory as the operating system hands it out.
#pragma once
#include <cstddef>

namespace platform {

// Backs the pages of a fresh buffer at once, before they are written: one
// call instead of a page fault per page, where faults are slow (virtual
// machines). Only a hint: a failure changes nothing.
void PrefaultForWriting(void* data, size_t size);

// Maps at once every page of the loaded module (the program or a library)
// that holds the code or data at address, for a short run that will touch
// much of it: one call instead of a fault for each stretch of it met for the
// first time. Only a hint, like PrefaultForWriting.
void PrefaultModule(const void* address);

}  // namespace platform
