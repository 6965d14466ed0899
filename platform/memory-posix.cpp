#include "platform/memory.h"

#include "common/prefault.h"

namespace platform {

void PrefaultForWriting(void* data, size_t size) { trovex::prefaultForWriting(data, size); }

}  // namespace platform
