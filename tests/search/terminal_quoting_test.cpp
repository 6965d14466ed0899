// Which paths are quoted for a terminal, and the quoted form itself: one row
// per kind of name.
#include <gtest/gtest.h>

#include <string>

#include "search/terminal_quoting.h"

namespace {

// Checks the decision whether a path needs quoting and then, where it does, the exact quoted text.
// Each row gives the bytes, whether they are to be read as UTF-8, and the expected form. One test
// body serves the whole table: it compares the decision first and leaves early for rows that are
// written as they are. The expected forms use the shell's $'...' notation, with named escapes
// where they exist and two hex digits otherwise.
struct QuotingRow {
  const char* what;
  std::string text;
  bool utf8;
  const char* quoted;  // nullptr: written as it is
};

// GoogleTest finds this by argument type and prints the label, which keeps raw control bytes of
// the row out of the test output.
void PrintTo(const QuotingRow& row, std::ostream* out) { *out << row.what; }

class TerminalQuotingTest : public testing::TestWithParam<QuotingRow> {};

TEST_P(TerminalQuotingTest, QuotesOnlyWhatCanActOnTheTerminal) {
  const QuotingRow& row = GetParam();
  // The null pointer doubles as the expected answer, so a row cannot ask for quoting without
  // giving the quoted form.
  EXPECT_EQ(NeedsTerminalQuoting(row.text, row.utf8), row.quoted != nullptr);
  if (row.quoted == nullptr) return;
  // Starting with text already in the string shows that the function appends and does not
  // overwrite.
  std::string out = "kept:";
  AppendTerminalQuoted(out, row.text, row.utf8);
  EXPECT_EQ(out, std::string("kept:") + row.quoted);
}

// The same byte can go either way: 0x9B is an ordinary character when utf8 is false, but as C2 9B
// in UTF-8 it is a control and both bytes are escaped. Two fixed hex digits keep byte 01 followed
// by the digit 1 readable as \x011.
INSTANTIATE_TEST_SUITE_P(
    Names, TerminalQuotingTest,
    testing::Values(
        QuotingRow{"plain", "/home/ana/it's a \\ file.txt", true, nullptr},
        QuotingRow{"empty", "", true, nullptr},
        QuotingRow{"non-ASCII UTF-8 of every length", "/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80/\xF4\x8F\xBF\xBF", true,
                   nullptr},
        QuotingRow{"first character after the C1 controls", "/\xC2\xA0", true, nullptr},
        QuotingRow{"escape sequence", "/a/\x1B[2Jclear", true, "$'/a/\\e[2Jclear'"},
        QuotingRow{"line end", "/docs/new\nline.pdf", true, "$'/docs/new\\nline.pdf'"},
        QuotingRow{"tab", "/a/tab\there", true, "$'/a/tab\\there'"},
        QuotingRow{"every named control", std::string("\a\b\t\n\v\f\r\x1B", 8), true, "$'\\a\\b\\t\\n\\v\\f\\r\\e'"},
        QuotingRow{"other controls and DEL as two hex digits", std::string("\x01" "1\x1F\x7F", 4), true,
                   "$'\\x011\\x1f\\x7f'"},
        QuotingRow{"apostrophe and backslash inside the quotes", "/it's\\\n", true, "$'/it\\'s\\\\\\n'"},
        QuotingRow{"invalid UTF-8: a stray byte", "/bad\xFF.txt", true, "$'/bad\\xff.txt'"},
        QuotingRow{"invalid UTF-8: a sequence cut short", "/caf\xC3", true, "$'/caf\\xc3'"},
        QuotingRow{"invalid UTF-8: a lead byte before ASCII", "/\xE2(x", true, "$'/\\xe2(x'"},
        QuotingRow{"invalid UTF-8: an overlong slash", "/\xC0\xAF", true, "$'/\\xc0\\xaf'"},
        QuotingRow{"invalid UTF-8: a surrogate", "/\xED\xA0\x80", true, "$'/\\xed\\xa0\\x80'"},
        QuotingRow{"invalid UTF-8: above U+10FFFF", "/\xF4\x90\x80\x80", true, "$'/\\xf4\\x90\\x80\\x80'"},
        QuotingRow{"valid next to invalid keeps the valid character", "/\xC3\xA9\xFF", true, "$'/\xC3\xA9\\xff'"},
        QuotingRow{"C1 control sequence introducer", "/\xC2\x9B" "2J", true, "$'/\\xc2\\x9b2J'"},
        QuotingRow{"single-byte code page: high bytes are characters", "/caf\xE9\x9B\xFF", false, nullptr},
        QuotingRow{"single-byte code page: controls still quoted", "/caf\xE9\x1B", false, "$'/caf\xE9\\e'"}));

}  // namespace
