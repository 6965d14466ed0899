// CRC-32C (Castagnoli), the checksum of index files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovex {

// Continues a checksum: start with crc = 0, feed the pieces in order.
uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t size);

}  // namespace trovex
