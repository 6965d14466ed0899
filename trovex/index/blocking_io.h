// Full reads and writes on blocking descriptors (files), retrying EINTR and
// short counts.
#pragma once

#include <cstddef>

namespace trovex {

// Reads exactly size bytes unless end of file comes first; retries EINTR and
// short reads. Returns the bytes read, or -1 with errno set.
long long readFull(int fd, void* buffer, size_t size);
// Writes all size bytes, retrying EINTR and short writes. Returns 0, or -1
// with errno set.
int writeFull(int fd, const void* buffer, size_t size);

}  // namespace trovex
