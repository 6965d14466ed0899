// The tool's version record, an ELF note that xtrov_version_note()
// (shell/cmake/version_note.cmake) puts into a binary.
//
// Note name "XTROV", type 1. The descriptor is 13 32-bit words in the file's
// byte order, laid out like a fixed file-information block:
//   word  0  signature 0xFEEF04BD
//   word  1  structure version 0x00010000
//   word  2  file version, most significant: major << 16 | minor
//   word  3  file version, least significant: release << 16 | build
//   words 4, 5  product version, most and least significant (0)
//   words 6, 7  flags mask, flags (0)
//   words 8, 9, 10  operating system, file type, file subtype (0)
//   words 11, 12  file date, most and least significant (0)
#pragma once
#include <cstdint>
#include <string>

inline constexpr char kVersionNoteName[] = "XTROV";
inline constexpr uint32_t kVersionNoteType = 1;
inline constexpr uint32_t kVersionSignature = 0xFEEF04BD;
inline constexpr size_t kVersionDescriptorSize = 13 * 4;

struct TFileVersion {
  uint16_t Major, Minor, Release, Build;
};

// The file version of the record in the file `path`; false when the file has
// no sound record (or cannot be read).
bool ReadFileVersion(const std::string& path, TFileVersion& version);
