// Small ELF files written byte by byte, for reading notes out of layouts the
// toolchain here does not produce (32-bit, big-endian, no section headers).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SyntheticNote {
  std::string name;  // written with its NUL unless nameWithoutNul
  uint32_t type;
  std::string descriptor;
  bool nameWithoutNul = false;
};

struct SyntheticElf {
  bool is64 = true;
  bool bigEndian = false;
  bool sectionHeaders = true;  // false: the notes are found through a program header only
  uint32_t noteAlignment = 4;
  std::vector<SyntheticNote> notes;

  // Sections: header, notes, section table at the end. Segments: header,
  // program header table, notes at the end.
  std::string Build() const;
};

// The 13-word version descriptor in the given byte order.
std::string VersionDescriptor(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, bool bigEndian,
                              uint32_t signature = 0xFEEF04BD);
