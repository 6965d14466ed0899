/*
 * Computes the checksum eight bytes per step through lookup tables built at compile time, then
 * finishes the last zero to seven bytes singly.
 */
#include "trovex/index/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

namespace trovex {
static_assert(std::endian::native == std::endian::little, "the slicing loads assume little-endian words");

namespace {

// Eight tables for slicing by 8 bytes (reflected polynomial 0x82F63B78).
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One shift per bit of the index byte. For i = 128 seven shifts bring the set bit down to bit
    // 0 and the eighth leaves the polynomial, so t[0][128] is 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr auto kTables = makeTables();

}  // namespace

uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // The inversion here undoes the one on return, so a checksum passed back in resumes the same
  // register state.
  uint32_t c = ~crc;
  while (size >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian load, as the tables assume
    // The first byte of the eight has seven behind it and so uses table 7; the last uses table 0.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace trovex
