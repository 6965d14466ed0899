#include "shell/version_note.h"

#include "shell/elf_notes.h"

namespace {

uint32_t DescriptorWord(const TElfNote& note, size_t index) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto byte = static_cast<unsigned char>(note.descriptor[index * 4 + (note.bigEndian ? i : 3 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

}  // namespace

bool ReadFileVersion(const std::string& path, TFileVersion& version) {
  TElfNote note;
  if (!FindElfNote(path, kVersionNoteName, kVersionNoteType, note)) return false;
  if (note.descriptor.size() < kVersionDescriptorSize || DescriptorWord(note, 0) != kVersionSignature) return false;
  const uint32_t mostSignificant = DescriptorWord(note, 2);
  const uint32_t leastSignificant = DescriptorWord(note, 3);
  version.Major = static_cast<uint16_t>(mostSignificant >> 16);
  version.Minor = static_cast<uint16_t>(mostSignificant & 0xFFFF);
  version.Release = static_cast<uint16_t>(leastSignificant >> 16);
  version.Build = static_cast<uint16_t>(leastSignificant & 0xFFFF);
  return true;
}
