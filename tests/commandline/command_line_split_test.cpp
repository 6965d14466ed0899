/*
 * Checks how one command line text is cut into arguments, with the program path left out of the
 * result. The first table covers blanks, quotes and NUL without a lead byte test. The second
 * splits each line twice, with a made-up lead byte test and with a null one, so a row shows what
 * double-byte characters change.
 */
#include "commandline/command_line_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

struct SplitRow {
  const char* what;
  std::string commandLine;
  Arguments expected;
};

class SplitTest : public testing::TestWithParam<SplitRow> {};

TEST_P(SplitTest, CutsArgumentsOneToN) {
  const SplitRow& row = GetParam();
  EXPECT_EQ(SplitCommandLine(row.commandLine), row.expected) << row.what;
}

using namespace std::string_literals;

// Quotes group text and are dropped, wherever they stand: a"b c"d gives "ab cd". An empty pair
// where an argument would start is skipped, so """"x is two pairs and then x. Outside quotes every
// code up to 32 that is tried here separates, except NUL, which ends the text. The literal with
// \x01 is written in two pieces because the b after it would otherwise be read as a further hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitTest,
    testing::Values(
        SplitRow{"empty command line", "", {}},
        SplitRow{"program path only", "xtrov", {}},
        SplitRow{"two words are two arguments", "xtrov readme txt", {"readme", "txt"}},
        SplitRow{"quotes group words", R"(xtrov "readme txt")", {"readme txt"}},
        SplitRow{"a lone pair of quotes gives nothing", R"(xtrov "")", {}},
        SplitRow{"a pair before an argument is skipped", R"(xtrov "" readme)", {"readme"}},
        SplitRow{"pairs in a row are all skipped", R"(xtrov """"x)", {"x"}},
        SplitRow{"a pair at the end adds nothing", R"(xtrov readme "")", {"readme"}},
        SplitRow{"a quoted blank is an argument", R"(xtrov " ")", {" "}},
        SplitRow{"a quoted stretch inside a switch", R"(xtrov -o="f:\report\readmefiles.txt")",
                 {R"(-o=f:\report\readmefiles.txt)"}},
        SplitRow{"quoted and unquoted stretches alternate", R"(xtrov a"b c"d e)", {"ab cd", "e"}},
        SplitRow{"an empty pair inside an argument", R"(xtrov a""b)", {"ab"}},
        SplitRow{"an open quote runs to the end", R"(xtrov "unterminated text)", {"unterminated text"}},
        SplitRow{"backslash escapes nothing", R"(xtrov a\"b c)", {R"(a\b c)"}},
        SplitRow{"a quoted program path", R"("C:\Program Files\xtrov.exe" readme)", {"readme"}},
        SplitRow{"runs of blanks and controls separate once", "xtrov \t a\x01" "b\x1f  c   ", {"a", "b", "c"}},
        SplitRow{"code 32 is the last separator", "xtrov a!b", {"a!b"}},
        SplitRow{"high bytes are ordinary", "xtrov \xe9t\xe9 \x80\xff", {"\xe9t\xe9", "\x80\xff"}},
        SplitRow{"a NUL ends the text", "xtrov a\0b"s, {"a"}},
        SplitRow{"a lone dash is an argument", "xtrov - /", {"-", "/"}}));

// A fake double-byte code page whose lead bytes are 0x81 to 0x9F.
bool FakeLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0x9F; }

// Both columns belong to the same command line: the first with FakeLeadByte, the second with no
// lead byte test.
struct DoubleByteRow {
  const char* what;
  std::string commandLine;
  Arguments withLeadBytes;
  Arguments singleByte;
};

class DoubleByteSplitTest : public testing::TestWithParam<DoubleByteRow> {};

TEST_P(DoubleByteSplitTest, TrailByteIsNeverAQuoteOrSeparator) {
  const DoubleByteRow& row = GetParam();
  EXPECT_EQ(SplitCommandLine(row.commandLine, FakeLeadByte), row.withLeadBytes) << row.what;
  EXPECT_EQ(SplitCommandLine(row.commandLine, nullptr), row.singleByte) << row.what;
}

// In the first row 0x81 takes the quote with it as text, so the blank separates and two arguments
// result. Without lead bytes the same quote opens a stretch that runs to the end, giving one
// argument. A lead byte with nothing behind it stands alone, and a NUL behind it still ends the
// text. 0xA0 lies outside the fake range, so both columns agree.
INSTANTIATE_TEST_SUITE_P(
    LeadBytes, DoubleByteSplitTest,
    testing::Values(
        DoubleByteRow{"trail byte is a quote", "xtrov \x81\" rest", {"\x81\"", "rest"}, {"\x81 rest"}},
        DoubleByteRow{"trail byte is a blank", "xtrov \x81 x", {"\x81 x"}, {"\x81", "x"}},
        DoubleByteRow{"trail quote inside quotes", "xtrov \"\x81\" y\"", {"\x81\" y"}, {"\x81", "y"}},
        DoubleByteRow{"lead byte at the very end", "xtrov ab\x81", {"ab\x81"}, {"ab\x81"}},
        DoubleByteRow{"lead byte before a NUL", "xtrov a\x81\0b"s, {"a\x81"}, {"a\x81"}},
        DoubleByteRow{"a byte that is no lead byte", "xtrov \xA0\" x", {"\xA0 x"}, {"\xA0 x"}}));

}  // namespace
