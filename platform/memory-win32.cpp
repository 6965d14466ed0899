#include "platform/memory.h"

namespace platform {

// The pages fault in as they are first written.
void PrefaultForWriting(void*, size_t) {}

}  // namespace platform
