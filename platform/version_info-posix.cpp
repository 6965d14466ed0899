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

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstring>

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

// The version note among the notes of one loaded segment; null when none is.
// The loader has mapped the segment whole, so every note in it is readable.
const uint32_t* VersionInSegment(const unsigned char* at, size_t size, size_t alignment) {
  const auto align = [alignment](size_t n) { return (n + alignment - 1) & ~(alignment - 1); };
  while (size >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, at, sizeof header);
    const size_t nameAt = sizeof header;
    const size_t descriptorAt = nameAt + align(header.n_namesz);
    if (header.n_namesz > size || header.n_descsz > size || descriptorAt > size ||
        header.n_descsz > size - descriptorAt)
      return nullptr;
    if (header.n_type == kVersionNoteType && header.n_namesz == sizeof kVersionNoteName &&
        std::memcmp(at + nameAt, kVersionNoteName, sizeof kVersionNoteName) == 0 &&
        header.n_descsz >= kVersionDescriptorSize) {
      return reinterpret_cast<const uint32_t*>(at + descriptorAt);
    }
    const size_t next = descriptorAt + align(header.n_descsz);
    if (next >= size) return nullptr;
    at += next;
    size -= next;
  }
  return nullptr;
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

bool ReadRunningProgramVersion(uint32_t& mostSignificant, uint32_t& leastSignificant) {
  // The program's headers as loaded; their own entry gives the load address.
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const size_t count = getauxval(AT_PHNUM);
  if (headers == nullptr) return false;
  uintptr_t base = 0;
  bool placed = false;
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_PHDR) continue;
    base = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
    placed = true;
  }
  if (!placed) return false;
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& segment = headers[i];
    if (segment.p_type != PT_NOTE) continue;
    // Words of the running program are in its own byte order; notes are
    // aligned to 4 or 8 bytes, as their segment says.
    const size_t alignment = segment.p_align == 8 ? 8 : 4;
    const uint32_t* words = VersionInSegment(reinterpret_cast<const unsigned char*>(base + segment.p_vaddr),
                                             segment.p_memsz, alignment);
    if (words == nullptr) continue;
    uint32_t record[4];
    std::memcpy(record, words, sizeof record);
    if (record[0] != kVersionSignature) return false;
    mostSignificant = record[2];
    leastSignificant = record[3];
    return true;
  }
  return false;
}

}  // namespace platform
