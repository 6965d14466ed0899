// Reading the version record out of ELF files of every layout, and out of
// files that are damaged, truncated or no ELF at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "platform/elf_notes.h"
#include "shell/verUtil.h"
#include "synthetic_elf.h"
#include "tests/support/temp_dir.h"

namespace {

using trovex::testing::TempDir;
using trovex::testing::writeFile;

// Builds small ELF files in memory, writes them to a temporary directory and reads the version
// record back through GetFileVersionString. A good file must give its four numbers in every
// layout, while a file that is cut, damaged, wrongly labelled or not ELF must give an empty
// string. The one exception is a single damaged byte, where another well-formed version is also
// accepted. The layout tests share VersionedElf, which hides the real record behind similar notes;
// the other tests use a single note or raw bytes.
const char kFormat[] = "%d.%d.%d.%d";

struct Layout {
  // With sectionHeaders false the notes have to be found through the program segments instead.
  bool is64, bigEndian, sectionHeaders;
  uint32_t alignment;
};

// GoogleTest needs names that are unique and made of letters, digits or underscores. Layout{true,
// false, true, 4} becomes Elf64LsbSectionsAlign4.
std::string LayoutName(const testing::TestParamInfo<Layout>& info) {
  const Layout& l = info.param;
  return std::string(l.is64 ? "Elf64" : "Elf32") + (l.bigEndian ? "Msb" : "Lsb") +
         (l.sectionHeaders ? "Sections" : "Segments") + "Align" + std::to_string(l.alignment);
}

void PrintTo(const Layout& l, std::ostream* out) {
  *out << (l.is64 ? "64-bit " : "32-bit ") << (l.bigEndian ? "big-endian " : "little-endian ")
       << (l.sectionHeaders ? "sections " : "segments ") << "align " << l.alignment;
}

SyntheticElf VersionedElf(const Layout& layout) {
  SyntheticElf elf;
  elf.is64 = layout.is64;
  elf.bigEndian = layout.bigEndian;
  elf.sectionHeaders = layout.sectionHeaders;
  elf.noteAlignment = layout.alignment;
  // Notes that must be passed over before the record: another owner, the
  // right owner with another type, a name that only starts alike.
  elf.notes = {{"GNU", 1, std::string(16, '\x01')},
               {"XTROV", 2, VersionDescriptor(8, 8, 8, 8, layout.bigEndian)},
               {"XTROVX", 1, VersionDescriptor(7, 7, 7, 7, layout.bigEndian)},
               {"XTROV", 1, VersionDescriptor(2, 3, 4, 5, layout.bigEndian)}};
  return elf;
}

class ElfLayoutTest : public testing::TestWithParam<Layout> {
 protected:
  // GoogleTest builds a new fixture object for each test and parameter, so no two runs share this
  // directory object.
  TempDir FDir;
};

TEST_P(ElfLayoutTest, FindsTheRecordAmongOtherNotes) {
  const std::string path = FDir / "versioned";
  writeFile(path, VersionedElf(GetParam()).Build());
  EXPECT_EQ(GetFileVersionString(path, kFormat), "2.3.4.5");
  // The lower-level lookup is checked too. It hands back the descriptor bytes in the file's own
  // order and reports that order separately, leaving the conversion to its caller.
  TElfNote note;
  ASSERT_TRUE(FindElfNote(path, "XTROV", 1, note));
  EXPECT_EQ(note.bigEndian, GetParam().bigEndian);
  EXPECT_EQ(note.descriptor, VersionDescriptor(2, 3, 4, 5, GetParam().bigEndian));
}

// The loop ends one byte short of the full size, so the complete file is not among the cases.
// Losing even the last byte must already give nothing.
TEST_P(ElfLayoutTest, EveryTruncationGivesNothing) {
  const std::string whole = VersionedElf(GetParam()).Build();
  const std::string path = FDir / "truncated";
  for (size_t length = 0; length < whole.size(); ++length) {
    writeFile(path, whole.substr(0, length));
    EXPECT_EQ(GetFileVersionString(path, kFormat), "") << "cut at " << length << " of " << whole.size();
  }
}

TEST_P(ElfLayoutTest, DamagedBytesNeverCrashOrInventNumbers) {
  const std::string whole = VersionedElf(GetParam()).Build();
  const std::string path = FDir / "damaged";
  // Damage inside the version numbers cannot be told from a real version, so any four numbers are
  // accepted. The pattern has no sign, and regex_match must cover the whole result, so a negative
  // part or trailing text fails.
  const std::regex version(R"(\d+\.\d+\.\d+\.\d+)");
  for (size_t at = 0; at < whole.size(); ++at) {
    for (char value : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
      // A fresh copy each time keeps the damage to one byte; otherwise earlier changes would pile
      // up and hide the effect of later ones.
      std::string damaged = whole;
      damaged[at] = value;
      writeFile(path, damaged);
      const std::string result = GetFileVersionString(path, kFormat);
      // The value is cast to unsigned char for the message, so that 0xff prints as 255 even where
      // char is signed.
      EXPECT_TRUE(result.empty() || std::regex_match(result, version))
          << "byte " << at << " set to " << int(static_cast<unsigned char>(value)) << " gave " << result;
    }
  }
}

// Both word sizes, both byte orders and both ways of finding notes appear in all eight
// combinations. Alignment 8 is used only with 64-bit files.
INSTANTIATE_TEST_SUITE_P(Layouts, ElfLayoutTest,
                         testing::Values(Layout{true, false, true, 4}, Layout{true, false, true, 8},
                                         Layout{true, false, false, 4}, Layout{true, true, true, 4},
                                         Layout{true, true, false, 8}, Layout{false, false, true, 4},
                                         Layout{false, false, false, 4}, Layout{false, true, true, 4},
                                         Layout{false, true, false, 4}),
                         LayoutName);

// The note's values are the owner, the type and the descriptor; the optional fourth one leaves out
// the NUL that ends the owner name.
struct RejectedRow {
  const char* what;
  SyntheticNote note;
};

void PrintTo(const RejectedRow& row, std::ostream* out) { *out << row.what; }

class RejectedRecordTest : public testing::TestWithParam<RejectedRow> {
 protected:
  TempDir FDir;
};

TEST_P(RejectedRecordTest, GivesNothing) {
  SyntheticElf elf;
  // The rejected note is the only one in the file, so any version returned must have come from it.
  elf.notes = {GetParam().note};
  const std::string path = FDir / "rejected";
  writeFile(path, elf.Build());
  EXPECT_EQ(GetFileVersionString(path, kFormat), "") << GetParam().what;
}

// Each record departs from a readable one in a single respect, so a failing row points at one
// check. The full descriptor is 52 bytes long; cutting it to 48 removes its last word.
INSTANTIATE_TEST_SUITE_P(
    Records, RejectedRecordTest,
    testing::Values(RejectedRow{"another type", {"XTROV", 3, VersionDescriptor(1, 2, 3, 4, false)}},
                    RejectedRow{"a shorter name", {"XTRO", 1, VersionDescriptor(1, 2, 3, 4, false)}},
                    RejectedRow{"a longer name", {"XTROVX", 1, VersionDescriptor(1, 2, 3, 4, false)}},
                    RejectedRow{"the name in small letters", {"xtrov", 1, VersionDescriptor(1, 2, 3, 4, false)}},
                    RejectedRow{"the name without its NUL",
                                {"XTROV", 1, VersionDescriptor(1, 2, 3, 4, false), true}},
                    RejectedRow{"a wrong signature", {"XTROV", 1, VersionDescriptor(1, 2, 3, 4, false, 0xFEEF04BC)}},
                    RejectedRow{"the other byte order", {"XTROV", 1, VersionDescriptor(1, 2, 3, 4, true)}},
                    RejectedRow{"a descriptor one word short",
                                {"XTROV", 1, VersionDescriptor(1, 2, 3, 4, false).substr(0, 48)}},
                    RejectedRow{"an empty descriptor", {"XTROV", 1, ""}}));

class NotElfTest : public testing::Test {
 protected:
  TempDir FDir;
};

TEST_F(NotElfTest, FilesThatAreNoElfGiveNothing) {
  const std::string path = FDir / "file";
  // The ELF magic is written as two literals because E is a hex digit and would otherwise be read
  // as part of \x7f. The two 107-byte cases are long enough for a file header but carry 3, an
  // undefined value, as the word size or as the byte order.
  for (const std::string& bytes : {std::string(), std::string("plain text\n"), std::string("\x7f" "ELF"),
                                  std::string("\x7f" "ELF\x03\x01\x01") + std::string(100, '\0'),
                                  std::string("\x7f" "ELF\x02\x03\x01") + std::string(100, '\0'),
                                  std::string(4096, '\xff')}) {
    writeFile(path, bytes);
    EXPECT_EQ(GetFileVersionString(path, kFormat), "") << bytes.size() << " bytes";
  }
}

TEST_F(NotElfTest, MissingDirectoryAndPipeGiveNothing) {
  EXPECT_EQ(GetFileVersionString(FDir / "no such file", kFormat), "");
  // The empty name makes this the directory case: the path leads to the temporary directory
  // itself.
  EXPECT_EQ(GetFileVersionString(FDir / "", kFormat), "");
  const std::string pipe = FDir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe without a writer would wait forever.
  EXPECT_EQ(GetFileVersionString(pipe, kFormat), "");
}

// Tables that claim far more than the file holds.
TEST_F(NotElfTest, AbsurdSizesInTablesAndNotesGiveNothing) {
  SyntheticElf elf;
  elf.notes = {{"XTROV", 1, VersionDescriptor(1, 2, 3, 4, false)}};
  const std::string whole = elf.Build();
  const std::string path = FDir / "absurd";
  // Writes the value least significant byte first over a fresh copy of the good file, then reads
  // the result. Patches therefore do not add up. The offsets used below fit a 64-bit little-endian
  // file.
  auto patched = [&](size_t at, uint64_t value, int width) {
    std::string bytes = whole;
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    writeFile(path, bytes);
    return GetFileVersionString(path, kFormat);
  };
  // Byte 0 already holds 0x7f, so this patch changes nothing. It has to succeed first, because the
  // empty results below prove something only if the same file is readable without damage.
  ASSERT_EQ(patched(0, 0x7f, 1), "1.2.3.4");  // the unpatched file reads
  // The file ends with three section headers of 64 bytes each; the note section has the third,
  // which starts 64 bytes before the end.
  const uint64_t sectionTable = whole.size() - 3 * 64;
  const uint64_t noteSection = sectionTable + 2 * 64;
  // One note takes 12 bytes of sizes and type, 8 for the padded name (6 with its NUL) and 52 for
  // the descriptor, which makes 72.
  const uint64_t notesAt = 64 + 72;  // after the header and the decoy area of one 72-byte note
  EXPECT_EQ(patched(60, 0xFFFF, 2), "") << "section count";
  EXPECT_EQ(patched(58, 0xFFFF, 2), "") << "section entry size";
  EXPECT_EQ(patched(58, 16, 2), "") << "section entry too small";
  // An offset this close to the 64-bit limit overflows as soon as the table's length is added, so
  // a plain comparison of the sum with the file size would be fooled.
  EXPECT_EQ(patched(40, ~uint64_t{0} - 8, 8), "") << "section table offset";
  EXPECT_EQ(patched(noteSection + 32, uint64_t{1} << 62, 8), "") << "note section size";
  EXPECT_EQ(patched(noteSection + 24, ~uint64_t{0}, 8), "") << "note section offset";
  EXPECT_EQ(patched(notesAt, 0xFFFFFFFF, 4), "") << "note name size";
  // Rounded up to a multiple of four in 32-bit arithmetic, this size would become 0 and look
  // harmless.
  EXPECT_EQ(patched(notesAt + 4, 0xFFFFFFFF, 4), "") << "note descriptor size";
  EXPECT_EQ(patched(notesAt + 4, 0xFFFFFFF0, 4), "") << "note descriptor size that wraps when aligned";
}

}  // namespace
