#include "platform/elf_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/unique_fd.h"

namespace {

constexpr uint32_t kSectionTypeNote = 7;   // SHT_NOTE
constexpr uint32_t kSegmentTypeNote = 4;   // PT_NOTE
constexpr uint64_t kMaxNoteArea = 1 << 20;  // no real note area comes near this
constexpr uint64_t kMaxTableEntries = 1 << 16;

struct NoteArea {
  uint64_t offset;
  uint64_t size;
  uint64_t alignment;
};

class ElfReader {
 public:
  // Non-blocking: should a FIFO have taken the place of the checked file,
  // the open returns and the check below refuses it.
  explicit ElfReader(const std::string& path) : FFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}

  // Reads the identification and the header; false for anything but ELF.
  bool ReadHeader() {
    struct stat st {};
    if (!FFile || ::fstat(FFile.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    FSize = static_cast<uint64_t>(st.st_size);
    std::string ident;
    if (!ReadAt(0, 16, ident) || ident.compare(0, 4, "\x7f" "ELF") != 0) return false;
    if (ident[4] != 1 && ident[4] != 2) return false;
    if (ident[5] != 1 && ident[5] != 2) return false;
    F64 = ident[4] == 2;
    FBigEndian = ident[5] == 2;
    return ReadAt(0, F64 ? 64 : 52, FHeader);
  }

  bool BigEndian() const { return FBigEndian; }

  // The note areas named by the section headers; by the program headers only
  // when the file has no section headers at all. A section table that cannot
  // be read marks a damaged file, which gives no areas.
  std::vector<NoteArea> NoteAreas() {
    return Address(FHeader, F64 ? 40 : 32) != 0 ? SectionNoteAreas() : SegmentNoteAreas();
  }

  bool ReadAt(uint64_t offset, uint64_t size, std::string& out) {
    if (offset > FSize || size > FSize - offset) return false;
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(FFile.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  uint32_t Word(std::string_view bytes, size_t at) const { return static_cast<uint32_t>(Unsigned(bytes, at, 4)); }
  uint64_t Address(std::string_view bytes, size_t at) const { return Unsigned(bytes, at, F64 ? 8 : 4); }
  uint16_t Half(std::string_view bytes, size_t at) const { return static_cast<uint16_t>(Unsigned(bytes, at, 2)); }

 private:
  uint64_t Unsigned(std::string_view bytes, size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      auto byte = static_cast<unsigned char>(bytes[at + (FBigEndian ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

  // Reads a header table; false when it does not lie inside the file.
  bool ReadTable(uint64_t offset, uint64_t count, uint64_t entrySize, std::string& table) {
    if (offset == 0 || count == 0 || count > kMaxTableEntries) return false;
    return ReadAt(offset, count * entrySize, table);
  }

  std::vector<NoteArea> SectionNoteAreas() {
    const uint64_t offset = Address(FHeader, F64 ? 40 : 32);
    const uint64_t entrySize = Half(FHeader, F64 ? 58 : 46);
    uint64_t count = Half(FHeader, F64 ? 60 : 48);
    const uint64_t minimumEntry = F64 ? 64 : 40;
    std::vector<NoteArea> areas;
    if (entrySize < minimumEntry) return areas;
    std::string table;
    if (count == 0) {
      // More sections than the header can count: the first entry's size holds the number.
      if (!ReadTable(offset, 1, entrySize, table)) return areas;
      count = Address(table, F64 ? 32 : 20);
    }
    if (!ReadTable(offset, count, entrySize, table)) return areas;
    for (uint64_t i = 0; i < count; ++i) {
      std::string_view entry = std::string_view(table).substr(static_cast<size_t>(i * entrySize));
      if (Word(entry, 4) != kSectionTypeNote) continue;
      areas.push_back({Address(entry, F64 ? 24 : 16), Address(entry, F64 ? 32 : 20), Address(entry, F64 ? 48 : 32)});
    }
    return areas;
  }

  std::vector<NoteArea> SegmentNoteAreas() {
    const uint64_t offset = Address(FHeader, F64 ? 32 : 28);
    const uint64_t entrySize = Half(FHeader, F64 ? 54 : 42);
    const uint64_t count = Half(FHeader, F64 ? 56 : 44);
    std::vector<NoteArea> areas;
    std::string table;
    if (entrySize < (F64 ? 56u : 32u) || !ReadTable(offset, count, entrySize, table)) return areas;
    for (uint64_t i = 0; i < count; ++i) {
      std::string_view entry = std::string_view(table).substr(static_cast<size_t>(i * entrySize));
      if (Word(entry, 0) != kSegmentTypeNote) continue;
      if (F64)
        areas.push_back({Address(entry, 8), Address(entry, 32), Address(entry, 48)});
      else
        areas.push_back({Address(entry, 4), Address(entry, 16), Address(entry, 28)});
    }
    return areas;
  }

  trovex::UniqueFd FFile;
  uint64_t FSize = 0;
  bool F64 = false;
  bool FBigEndian = false;
  std::string FHeader;
};

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Walks the notes of one area; each is a name size, a descriptor size and a
// type, then the name and the descriptor, each padded to the area's alignment.
bool FindNoteInArea(const ElfReader& reader, std::string_view area, uint64_t alignment, std::string_view name,
                    uint32_t type, std::string& descriptor) {
  const uint64_t size = area.size();
  uint64_t pos = 0;
  while (pos + 12 <= size) {
    const uint64_t nameSize = reader.Word(area, static_cast<size_t>(pos));
    const uint64_t descriptorSize = reader.Word(area, static_cast<size_t>(pos + 4));
    const uint32_t noteType = reader.Word(area, static_cast<size_t>(pos + 8));
    const uint64_t nameAt = pos + 12;
    if (nameSize > size - nameAt) return false;
    const uint64_t descriptorAt = AlignUp(nameAt + nameSize, alignment);
    if (descriptorAt > size || descriptorSize > size - descriptorAt) return false;
    std::string_view noteName = area.substr(static_cast<size_t>(nameAt), static_cast<size_t>(nameSize));
    if (noteType == type && noteName.size() == name.size() + 1 && noteName.back() == '\0' &&
        noteName.substr(0, name.size()) == name) {
      descriptor = std::string(area.substr(static_cast<size_t>(descriptorAt), static_cast<size_t>(descriptorSize)));
      return true;
    }
    pos = AlignUp(descriptorAt + descriptorSize, alignment);
  }
  return false;
}

}  // namespace

bool FindElfNote(const std::string& path, std::string_view name, uint32_t type, TElfNote& note) {
  // Opening a pipe or a device could block or never end; only plain files are read.
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ElfReader reader(path);
  if (!reader.ReadHeader()) return false;
  for (const NoteArea& area : reader.NoteAreas()) {
    if (area.size == 0 || area.size > kMaxNoteArea) continue;
    // Notes come aligned to 4 bytes, or to 8 in some 64-bit areas.
    const uint64_t alignment = area.alignment == 8 ? 8 : 4;
    std::string bytes;
    if (!reader.ReadAt(area.offset, area.size, bytes)) continue;
    if (FindNoteInArea(reader, bytes, alignment, name, type, note.descriptor)) {
      note.bigEndian = reader.BigEndian();
      return true;
    }
  }
  return false;
}
