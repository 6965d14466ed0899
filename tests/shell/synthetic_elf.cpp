/*
 * Lays out a small ELF image in memory as a string of bytes. Build() renders both note areas
 * first, because their sizes fix the offsets that the header and tables must name. It then writes
 * header, optional program headers, decoy, notes and optional section table in file order through
 * one ByteWriter, which carries the byte order and the current position. The offsets worked out up
 * front and the bytes written later have to agree.
 */
#include "synthetic_elf.h"

#include <stdexcept>

namespace {

class ByteWriter {
 public:
  explicit ByteWriter(bool bigEndian) : FBigEndian(bigEndian) {}
  void Put(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      // Big-endian output takes the top byte first: at width 4 the shifts run 24, 16, 8, 0,
      // otherwise 0, 8, 16, 24.
      int shift = 8 * (FBigEndian ? width - 1 - i : i);
      FBytes += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  void Raw(const std::string& bytes) { FBytes += bytes; }
  // Counts from the start of this writer's own bytes, so a note area must itself begin at an
  // aligned file offset.
  void PadTo(size_t alignment) {
    while (FBytes.size() % alignment != 0) FBytes += '\0';
  }
  size_t Size() const { return FBytes.size(); }
  std::string& Bytes() { return FBytes; }

 private:
  bool FBigEndian;
  std::string FBytes;
};

std::string NoteArea(const SyntheticElf& elf) {
  ByteWriter area(elf.bigEndian);
  for (const SyntheticNote& note : elf.notes) {
    std::string name = note.nameWithoutNul ? note.name : note.name + '\0';
    // The size fields hold lengths before padding. "XTROV" with its NUL counts as 6; after the 12
    // bytes of fields that makes 18, padded to 20 at alignment 4.
    area.Put(name.size(), 4);
    area.Put(note.descriptor.size(), 4);
    area.Put(note.type, 4);
    area.Raw(name);
    area.PadTo(elf.noteAlignment);
    area.Raw(note.descriptor);
    area.PadTo(elf.noteAlignment);
  }
  return area.Bytes();
}

}  // namespace

std::string SyntheticElf::Build() const {
  const int address = is64 ? 8 : 4;
  const uint64_t headerSize = is64 ? 64 : 52;
  const uint64_t sectionEntry = is64 ? 64 : 40;
  const uint64_t segmentEntry = is64 ? 56 : 32;
  const uint64_t segmentCount = sectionHeaders ? 0 : 2;
  // A version record outside every note area: a reader that ignores the
  // section or segment type finds 9.9.9.9 first.
  SyntheticElf decoy = *this;
  decoy.notes = {{"XTROV", 1, VersionDescriptor(9, 9, 9, 9, bigEndian)}};
  const std::string decoyBytes = NoteArea(decoy);
  const std::string notesBytes = NoteArea(*this);
  auto align8 = [](uint64_t value) { return (value + 7) / 8 * 8; };
  const uint64_t segmentTableAt = headerSize;
  // Without section headers, 64-bit gives 64 + 2 * 56 = 176, already a multiple of 8; 32-bit gives
  // 52 + 2 * 32 = 116, rounded up to 120.
  const uint64_t decoyAt = align8(segmentTableAt + segmentCount * segmentEntry);
  const uint64_t notesAt = align8(decoyAt + decoyBytes.size());
  const uint64_t sectionTableAt = align8(notesAt + notesBytes.size());

  ByteWriter out(bigEndian);
  // The literal is split because E is a hex digit and would be read as part of the \x escape.
  out.Raw(std::string("\x7f" "ELF", 4));
  out.Put(is64 ? 2 : 1, 1);
  out.Put(bigEndian ? 2 : 1, 1);
  out.Put(1, 1);
  out.PadTo(16);
  out.Put(2, 2);              // executable
  out.Put(is64 ? 62 : 3, 2);  // machine
  out.Put(1, 4);              // version
  out.Put(0, address);        // entry
  out.Put(sectionHeaders ? 0 : segmentTableAt, address);
  out.Put(sectionHeaders ? sectionTableAt : 0, address);
  out.Put(0, 4);  // flags
  out.Put(headerSize, 2);
  out.Put(segmentEntry, 2);
  out.Put(segmentCount, 2);
  out.Put(sectionEntry, 2);
  out.Put(sectionHeaders ? 3 : 0, 2);
  out.Put(0, 2);  // no section name table
  // The offsets above rest on this size, so a field of the wrong width stops here instead of
  // shifting what follows.
  if (out.Size() != headerSize) throw std::logic_error("ELF header size");

  auto segment = [&](uint32_t type, uint64_t offset, uint64_t size) {
    out.Put(type, 4);
    // The flags sit second in a 64-bit entry and next to last in a 32-bit one.
    if (is64) out.Put(4, 4);  // flags
    out.Put(offset, address);
    out.Put(0, address);  // virtual address
    out.Put(0, address);  // physical address
    out.Put(size, address);
    out.Put(size, address);
    if (!is64) out.Put(4, 4);  // flags
    out.Put(noteAlignment, address);
  };
  if (!sectionHeaders) {
    segment(1, decoyAt, decoyBytes.size());  // PT_LOAD
    segment(4, notesAt, notesBytes.size());  // PT_NOTE
  }
  while (out.Size() < decoyAt) out.Put(0, 1);
  out.Raw(decoyBytes);
  while (out.Size() < notesAt) out.Put(0, 1);
  out.Raw(notesBytes);
  if (!sectionHeaders) return out.Bytes();

  while (out.Size() < sectionTableAt) out.Put(0, 1);
  auto section = [&](uint32_t type, uint64_t offset, uint64_t size) {
    out.Put(0, 4);  // name
    out.Put(type, 4);
    out.Put(0, address);  // flags
    out.Put(0, address);  // address
    out.Put(offset, address);
    out.Put(size, address);
    out.Put(0, 4);  // link
    out.Put(0, 4);  // info
    out.Put(type == 0 ? 0 : noteAlignment, address);
    out.Put(0, address);  // entry size
  };
  section(0, 0, 0);                                // the null section
  section(1, decoyAt, decoyBytes.size());          // SHT_PROGBITS
  section(7, notesAt, notesBytes.size());          // SHT_NOTE
  return out.Bytes();
}

std::string VersionDescriptor(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, bool bigEndian,
                              uint32_t signature) {
  ByteWriter out(bigEndian);
  out.Put(signature, 4);
  out.Put(0x00010000, 4);
  // Widened before the shift, since 65535 << 16 does not fit a signed int. Version 2.3 becomes
  // 0x00020003.
  out.Put((uint32_t{major} << 16) | minor, 4);
  out.Put((uint32_t{release} << 16) | build, 4);
  for (int word = 4; word < 13; ++word) out.Put(0, 4);
  return out.Bytes();
}

