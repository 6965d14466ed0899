#include "platform/memory.h"

namespace platform {

// The pages fault in as they are first written.
void PrefaultForWriting(void*, size_t) {}

// The pages fault in as they are first used.
void PrefaultModule(const void*) {}

}  // namespace platform
