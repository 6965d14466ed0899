// The version record of a Linux binary, an ELF note that xtrov_version_note()
// (shell/cmake/version_note.cmake) puts into it.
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
#include "platform/version_info.h"

#include "platform/elf_notes.h"

namespace {

constexpr char kVersionNoteName[] = "XTROV";
constexpr uint32_t kVersionNoteType = 1;
constexpr uint32_t kVersionSignature = 0xFEEF04BD;
constexpr size_t kVersionDescriptorSize = 13 * 4;

uint32_t DescriptorWord(const TElfNote& note, size_t index) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto byte = static_cast<unsigned char>(note.descriptor[index * 4 + (note.bigEndian ? i : 3 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

}  // namespace

namespace platform {

bool ReadFixedFileVersion(const std::string& path, uint32_t& mostSignificant, uint32_t& leastSignificant) {
  TElfNote note;
  if (!FindElfNote(path, kVersionNoteName, kVersionNoteType, note)) return false;
  if (note.descriptor.size() < kVersionDescriptorSize || DescriptorWord(note, 0) != kVersionSignature) return false;
  mostSignificant = DescriptorWord(note, 2);
  leastSignificant = DescriptorWord(note, 3);
  return true;
}

}  // namespace platform
