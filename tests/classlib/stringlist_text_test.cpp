// Splitting a text into lines and joining them again, as the help text takes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/stringlist.h"

namespace {

using namespace std::string_literals;

// The expected lines serve twice: compared with the split directly, and joined to give the
// expected text.
struct TextRow {
  const char* what;
  std::string text;
  std::vector<std::string> lines;
};

class SetTextTest : public testing::TestWithParam<TextRow> {};

TEST_P(SetTextTest, SplitsIntoLinesAndJoinsWithCrLf) {
  const TextRow& row = GetParam();
  TStringList list;
  // SetText has to replace the content; if it only appended, this line would turn up as the first
  // entry of every row.
  list.Add("left over from before");
  list.SetText(row.text);
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  EXPECT_EQ(lines, row.lines) << row.what;
  std::string joined;
  // Every line gets a CR LF, the last one too, so "a\r\nb" comes back as "a\r\nb\r\n".
  for (const std::string& line : row.lines) joined += line + "\r\n";
  EXPECT_EQ(list.Text(), joined) << row.what;
}

// A line end closes a line and does not open another: "\n" gives one empty line, the empty text
// none. CR LF counts once, but LF CR counts twice, hence the empty line in the middle of "a\n\rb".
// The s suffix keeps the bytes behind an embedded NUL in the string; a plain literal would already
// be cut there.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, SetTextTest,
    testing::Values(TextRow{"empty text", "", {}},
                    TextRow{"CR LF throughout", "a\r\nb\r\n", {"a", "b"}},
                    TextRow{"LF only", "a\nb\n", {"a", "b"}},
                    TextRow{"CR only", "a\rb\r", {"a", "b"}},
                    TextRow{"no final line end", "a\r\nb", {"a", "b"}},
                    TextRow{"mixed line ends", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                    TextRow{"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
                    TextRow{"empty lines are kept", "\r\n\r\na\r\n\r\n\r\n", {"", "", "a", "", ""}},
                    TextRow{"a lone line end", "\n", {""}},
                    TextRow{"trailing blanks stay", "Basic Syntax \r\n  x  ", {"Basic Syntax ", "  x  "}},
                    TextRow{"a NUL ends the text", "a\r\nb\0c\r\nd"s, {"a", "b"}},
                    TextRow{"a NUL first gives nothing", "\0abc"s, {}},
                    TextRow{"high bytes are text", "\xe9\xff\r\n", {"\xe9\xff"}}));

// The text comes back unchanged only because it uses CR LF throughout and ends with one.
TEST(StringListTextTest, StoredCrLfTextComesBackByteForByte) {
  const std::string text = "Basic Syntax \r\nxtrov [searchterm] [options]\r\n\r\nlast\r\n\r\n\r\n";
  TStringList list;
  list.SetText(text);
  EXPECT_EQ(list.Text(), text);
}

}  // namespace
