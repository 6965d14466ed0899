// GetFileVersionString over programs built with version records of their own.
#include "shell/verUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.h"
#include "synthetic_elf.h"
#include "tests/support/temp_dir.h"

namespace {

using trovex::testing::TempDir;
using trovex::testing::writeFile;

const char kFormat[] = "%d.%d.%d.%d";

TEST(FileVersionTest, BuiltRecordsReadBack) {
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_2_3_4_5, kFormat), "2.3.4.5");
  // 65535 is the most a 16-bit part can hold.
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_MAX, kFormat), "65535.65535.65535.65535");
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_ZERO, kFormat), "0.0.0.0");
}

TEST(FileVersionTest, ProgramWithoutRecordGivesNothing) {
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_NONE, kFormat), "");
}

TEST(FileVersionTest, EmptyNameMeansTheModuleHoldingTheFunction) {
  // This test program carries 7.8.9.10 (see CMakeLists.txt).
  EXPECT_EQ(GetFileVersionString("", kFormat), "7.8.9.10");
  EXPECT_EQ(GetFileVersionString("", kFormat), GetFileVersionString(platform::ExecutablePath(), kFormat));
}

TEST(FileVersionTest, RunningProgramCarriesTheRecordOfItsFile) {
  EXPECT_EQ(GetRunningProgramVersionString(kFormat), "7.8.9.10");
  EXPECT_EQ(GetRunningProgramVersionString("%x-%x"), "7-8");
}

TEST(FileVersionTest, EmptyNameMeansThisProgramWhateverNameItWasStartedBy) {
  // The name a program was started with can be any text, another file's
  // path included; it is changed in place here, where the loader reads it.
  char* startName = program_invocation_name;
  // A copy, because the bytes startName points to are about to be overwritten.
  const std::string saved = startName;
  const char other[] = "/bin/sh";
  // The new name is written over the old one, so it must fit: 7 characters, with the NUL landing
  // at the latest on the old NUL.
  ASSERT_GE(saved.size(), sizeof other - 1);
  std::memcpy(startName, other, sizeof other);
  // Kept in a variable so that the name is restored before the result is checked.
  std::string version = GetFileVersionString("", kFormat);
  std::memcpy(startName, saved.c_str(), saved.size() + 1);
  EXPECT_EQ(version, "7.8.9.10");
}

struct FormatRow {
  std::string format;
  std::string expected;  // for 2.3.4.5
};

// GoogleTest finds this by argument type and shows the format in its messages instead of the raw
// bytes of the row.
void PrintTo(const FormatRow& row, std::ostream* out) { *out << '"' << row.format << '"'; }

class VersionFormatTest : public testing::TestWithParam<FormatRow> {};

TEST_P(VersionFormatTest, FormatGetsFourIntegers) {
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_2_3_4_5, GetParam().format), GetParam().expected);
}

// Conversions take 2, 3, 4 and 5 from left to right, and numbers left over are dropped. A
// conversion that is kept as text uses up no number, so "%s.%d" still prints 2 for its second
// part.
INSTANTIATE_TEST_SUITE_P(
    Formats, VersionFormatTest,
    testing::Values(FormatRow{"%d.%d.%d.%d", "2.3.4.5"}, FormatRow{"%d-%d", "2-3"},
                    FormatRow{"v%d.%d (build %d)", "v2.3 (build 4)"}, FormatRow{"%02d.%-3d|%+d", "02.3  |+4"},
                    FormatRow{"%i%u%o%x", "2345"}, FormatRow{"%d%%", "2%"}, FormatRow{"", ""},
                    FormatRow{"plain", "plain"},
                    // Conversions that would read what was not passed stay as they are.
                    FormatRow{"%s.%d", "%s.2"}, FormatRow{"%n%d", "%n2"}, FormatRow{"%*d", "%*d"},
                    FormatRow{"%ld", "%ld"}, FormatRow{"%d.%d.%d.%d.%d", "2.3.4.5.%d"},
                    FormatRow{"%1000d", "%1000d"}, FormatRow{"%d%", "2%"}));

TEST(FileVersionTest, LargestValuesInOtherConversions) {
  // 65535 is ffff in hex and 177777 in octal; a part widened with its sign would print as
  // ffffffff.
  EXPECT_EQ(GetFileVersionString(VERSION_PROBE_MAX, "%x.%X.%o.%u"), "ffff.FFFF.177777.65535");
}

// A file that cannot be opened comes back as an empty string, which the size check in the caller
// catches.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileVersionTest, TruncatedCopiesOfABuiltProgramGiveNothing) {
  const std::string whole = FileBytes(VERSION_PROBE_2_3_4_5);
  // Keeps size() - 64 from wrapping round and the quarter cut beyond the fixed lengths.
  ASSERT_GT(whole.size(), 1000u);
  TempDir dir;
  const std::string path = dir / "probe";
  writeFile(path, whole);
  // The uncut copy must read back first; otherwise the empty results below could come from the
  // copying rather than the cut.
  ASSERT_EQ(GetFileVersionString(path, kFormat), "2.3.4.5");
  // The short lengths fall at an empty file, the 4 magic bytes, the 16 identification bytes, and
  // one short of and exactly at a 64-byte header. Losing just the last byte must also give
  // nothing.
  for (size_t length : {size_t{0}, size_t{4}, size_t{16}, size_t{63}, size_t{64}, whole.size() / 4,
                        whole.size() / 2, whole.size() - 64, whole.size() - 1}) {
    writeFile(path, whole.substr(0, length));
    EXPECT_EQ(GetFileVersionString(path, kFormat), "") << "cut at " << length;
  }
}

}  // namespace
