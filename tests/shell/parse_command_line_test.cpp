// ParseCommandLine over given argument lists: every switch, its default and
// the precedence rules. Each row starts from the start-up defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commandline/options.h"
#include "platform/arguments.h"
#include "shell/xtrov.h"

namespace {

// Parses argument lists and compares the global option variables with what each list should have
// set. Most rows state only their difference from the defaults: the test resets the globals, takes
// a snapshot, applies the row's change to it, parses, and compares a second snapshot. A second
// table checks further switches and the list of unknown ones directly on the globals. Because the
// parser's results live in shared variables, each test has to call ResetOptions before it relies
// on them. The last tests cover an empty list and the arguments of the process itself.
bool operator==(const TFindOption& a, const TFindOption& b) {
  return a.IncludeDir == b.IncludeDir && a.ExcludeDir == b.ExcludeDir && a.WholeWord == b.WholeWord &&
         a.MatchAny == b.MatchAny && a.CaseSensitive == b.CaseSensitive && a.ReturnDirs == b.ReturnDirs &&
         a.ReturnFiles == b.ReturnFiles && a.Total == b.Total && a.StartIndex == b.StartIndex;
}

struct Settings {
  TFindOption find;
  std::string searchTerm, outputFileName, quoteString;
  bool countOnly, pagedDisplay, helpRequested, versionRequested;

  // The values are listed by position, so their order must follow the member declarations.
  // Neighbouring members share a type, and swapping two of them would still compile.
  static Settings Current() {
    return {FindOption, SearchTerm, OutputFileName, QuoteString, CountOnly, PagedDisplay, HelpRequested,
            VersionRequested};
  }
  // The default comparison goes member by member and uses the operator above for find. A field of
  // TFindOption that is not listed there would not take part in the comparison.
  bool operator==(const Settings&) const = default;
};

// Prints both sides of a failed comparison with short switch-like labels. The brackets around the
// texts make empty strings and blanks visible.
void PrintTo(const Settings& s, std::ostream* out) {
  const TFindOption& f = s.find;
  *out << "{d=" << f.IncludeDir << " e=" << f.ExcludeDir << " w=" << f.WholeWord << " or=" << f.MatchAny
       << " c=" << f.CaseSensitive << " dirs=" << f.ReturnDirs << " files=" << f.ReturnFiles << " t=" << f.Total
       << " b=" << f.StartIndex << " term=[" << s.searchTerm << "] o=[" << s.outputFileName << "] quote=["
       << s.quoteString << "] count=" << s.countOnly << " p=" << s.pagedDisplay << " help=" << s.helpRequested
       << " version=" << s.versionRequested << "}";
}

// Besides returning the snapshot, this leaves the globals themselves at their defaults.
Settings Defaults() {
  ResetOptions();
  return Settings::Current();
}

struct ParseRow {
  const char* what;
  std::vector<std::string> arguments;
  std::function<void(Settings&)> change;  // what differs from the defaults
};

void PrintTo(const ParseRow& row, std::ostream* out) { *out << row.what; }

class ParseCommandLineTest : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseCommandLineTest, FillsTheSettings) {
  const ParseRow& row = GetParam();
  // The snapshot is a copy, so the row's change does not reach the globals that the parser is
  // about to fill.
  Settings expected = Defaults();
  row.change(expected);
  ResetOptions();
  EXPECT_TRUE(ParseCommandLine(row.arguments));
  // Comparing everything, not only the field a row is about, also catches a switch that changes a
  // setting it should leave alone.
  EXPECT_EQ(Settings::Current(), expected);
}

using S = Settings&;

// A flag counts by its presence, so -w=0 still turns whole-word matching on. An argument needs
// something after the dash to be a switch, which makes a lone dash the search text. Later texts
// replace earlier ones, while a switch nobody knows neither fails the parse nor changes these
// settings.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseCommandLineTest,
    testing::Values(
        ParseRow{"a search text alone", {"readme"}, [](S s) { s.searchTerm = "readme"; }},
        ParseRow{"switches only, empty text", {"-w"}, [](S s) { s.find.WholeWord = true; }},
        ParseRow{"flags in any case", {"-W", "-OR", "-C", "-Count", "-P"},
                 [](S s) {
                   s.find.WholeWord = s.find.MatchAny = s.find.CaseSensitive = true;
                   s.countOnly = s.pagedDisplay = true;
                 }},
        ParseRow{"a flag with a value still counts", {"-w=0"}, [](S s) { s.find.WholeWord = true; }},
        ParseRow{"unknown switches are ignored", {"-x", "/v", "-?", "/help", "/d=c:\\x", "-=x"}, [](S) {}},
        ParseRow{"a lone dash is the text", {"-"}, [](S s) { s.searchTerm = "-"; }},
        ParseRow{"the last text wins", {"readme", "txt"}, [](S s) { s.searchTerm = "txt"; }},
        ParseRow{"a text of two words", {"readme txt"}, [](S s) { s.searchTerm = "readme txt"; }}));

// For a repeated -d the first value stays, the opposite of the rule for the search text. Letter
// case of the switch does not matter, but its dash does: /d is not taken as -d.
INSTANTIATE_TEST_SUITE_P(
    Directories, ParseCommandLineTest,
    testing::Values(
        ParseRow{"-d and -e", {"-d=c:\\in", "-e=c:\\in\\skip"},
                 [](S s) {
                   s.find.IncludeDir = "c:\\in";
                   s.find.ExcludeDir = "c:\\in\\skip";
                 }},
        ParseRow{"first -d wins", {"-d=a", "-d=b"}, [](S s) { s.find.IncludeDir = "a"; }},
        ParseRow{"-D in capitals", {"-D=c:\\x"}, [](S s) { s.find.IncludeDir = "c:\\x"; }},
        ParseRow{"/d is not -d", {"/d=c:\\x"}, [](S) {}},
        ParseRow{"-dd", {"-dd"},
                 [](S s) {
                   // -dd means directories only, so it also has to clear ReturnFiles. -df sets
                   // just ReturnDirs and leaves ReturnFiles at its default.
                   s.find.ReturnDirs = true;
                   s.find.ReturnFiles = false;
                 }},
        ParseRow{"-df", {"-df"}, [](S s) { s.find.ReturnDirs = true; }},
        ParseRow{"-dd over a later -df", {"-dd", "-df"},
                 [](S s) {
                   s.find.ReturnDirs = true;
                   s.find.ReturnFiles = false;
                 }},
        ParseRow{"-dd over an earlier -df", {"-df", "-dd"}, [](S s) {
                   // The same result as with the switches the other way round: -dd wins by rank,
                   // not by position.
                   s.find.ReturnDirs = true;
                   s.find.ReturnFiles = false;
                 }}));

// A value has to be attached with an equals sign. In "readme -t 10" the 10 is a second text and
// replaces readme, while Total keeps its default. A dollar sign introduces hexadecimal, so $20
// gives 32. Text that is not wholly a number is dropped: 5x does not count as 5. -all sets Total
// to -1 on either side of -t, and with it -b has no effect on StartIndex.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseCommandLineTest,
    testing::Values(ParseRow{"-t", {"-t=10"}, [](S s) { s.find.Total = 10; }},
                    ParseRow{"-t=0", {"-t=0"}, [](S s) { s.find.Total = 0; }},
                    ParseRow{"-t negative", {"-t=-5"}, [](S s) { s.find.Total = -5; }},
                    ParseRow{"-t hexadecimal", {"-t=$20"}, [](S s) { s.find.Total = 32; }},
                    ParseRow{"-t not a number", {"-t=abc"}, [](S) {}},
                    ParseRow{"-t bare", {"-t"}, [](S) {}},
                    ParseRow{"-t empty", {"-t="}, [](S) {}},
                    ParseRow{"-t value after a blank", {"readme", "-t", "10"}, [](S s) { s.searchTerm = "10"; }},
                    ParseRow{"-b", {"-b=5"}, [](S s) { s.find.StartIndex = 5; }},
                    ParseRow{"-b invalid", {"-b=5x"}, [](S) {}},
                    ParseRow{"first -t wins", {"-t=5", "-t=9"}, [](S s) { s.find.Total = 5; }},
                    ParseRow{"-all after -t", {"-t=10", "-all"}, [](S s) { s.find.Total = -1; }},
                    ParseRow{"-all before -t", {"-all", "-t=10"}, [](S s) { s.find.Total = -1; }},
                    ParseRow{"-all over -b", {"-all", "-b=5"}, [](S s) { s.find.Total = -1; }}));

// Only the exact small letters d and s stand for a double and a single quote; D, S, dd or any
// other text is used literally. A bare -o or -quote keeps the default.
INSTANTIATE_TEST_SUITE_P(
    Output, ParseCommandLineTest,
    testing::Values(
        ParseRow{"-o", {"-o=out.txt"}, [](S s) { s.outputFileName = "out.txt"; }},
        ParseRow{"-o bare", {"-o"}, [](S) {}},
        ParseRow{"-o name after a blank", {"readme", "-o", "out.txt"}, [](S s) { s.searchTerm = "out.txt"; }},
        ParseRow{"-quote=d", {"-quote=d"}, [](S s) { s.quoteString = "\""; }},
        ParseRow{"-quote=s", {"-quote=s"}, [](S s) { s.quoteString = "'"; }},
        ParseRow{"-quote=D is a D", {"-quote=D"}, [](S s) { s.quoteString = "D"; }},
        ParseRow{"-quote=S is an S", {"-quote=S"}, [](S s) { s.quoteString = "S"; }},
        ParseRow{"-quote=dd is left alone", {"-quote=dd"}, [](S s) { s.quoteString = "dd"; }},
        ParseRow{"-quote other text", {"-quote=[]"}, [](S s) { s.quoteString = "[]"; }},
        ParseRow{"-quote bare", {"-quote"}, [](S) {}},
        ParseRow{"-count", {"-count"}, [](S s) { s.countOnly = true; }}));

// Help is the case where a slash works as well, but only as /h or /?; /help and -? are among the
// ignored switches above. Asking for help or the version does not stop the parse, so both can be
// set together and a search text is still stored.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, ParseCommandLineTest,
    testing::Values(ParseRow{"-h", {"-h"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"/h", {"/h"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"/H", {"/H"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"/?", {"/?"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"-help", {"-help"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"-Help", {"-Help"}, [](S s) { s.helpRequested = true; }},
                    ParseRow{"-v", {"-v"}, [](S s) { s.versionRequested = true; }},
                    ParseRow{"-V", {"-V"}, [](S s) { s.versionRequested = true; }},
                    ParseRow{"-v and -h", {"-v", "-h"},
                             [](S s) { s.versionRequested = s.helpRequested = true; }},
                    ParseRow{"-v with a text", {"-v", "readme"},
                             [](S s) {
                               s.versionRequested = true;
                               s.searchTerm = "readme";
                             }}));

// The switches added for habits of other command-line tools, and the names of
// the switches that nobody asks for.
struct HabitRow {
  const char* what;
  std::vector<std::string> arguments;
  bool nulSeparated, helpRequested, versionRequested;
  // Expected in order of first appearance, without values and without repeats.
  std::vector<std::string> unknownSwitches;
  std::string searchTerm;
};

void PrintTo(const HabitRow& row, std::ostream* out) { *out << row.what; }

class HabitSwitchTest : public testing::TestWithParam<HabitRow> {};

TEST_P(HabitSwitchTest, FillsTheSettings) {
  const HabitRow& row = GetParam();
  ResetOptions();
  EXPECT_TRUE(ParseCommandLine(row.arguments));
  // These settings are read straight from the globals because Settings does not carry NulSeparated
  // or UnknownSwitches.
  EXPECT_EQ(NulSeparated, row.nulSeparated);
  EXPECT_EQ(HelpRequested, row.helpRequested);
  EXPECT_EQ(VersionRequested, row.versionRequested);
  EXPECT_EQ(UnknownSwitches, row.unknownSwitches);
  EXPECT_EQ(SearchTerm, row.searchTerm);
  // The checks above do not abort the test when they fail, so this reset is reached and nothing
  // set by the row stays behind.
  ResetOptions();
}

// Unknown names are cut at the equals sign and compared without regard to case, and the first
// spelling is kept: -zz followed by -ZZ=1 gives one entry, -zz. By the same cut, -=x is listed as
// a single dash. Two dashes are accepted for help and version but not for all, so --all is unknown
// although -all is a switch. A leading blank turns " -draft" into a text, and the blank stays in
// it.
INSTANTIATE_TEST_SUITE_P(
    Habits, HabitSwitchTest,
    testing::Values(
        HabitRow{"-0", {"readme", "-0"}, true, false, false, {}, "readme"},
        HabitRow{"--help", {"--help"}, false, true, false, {}, ""},
        HabitRow{"--HELP in capitals", {"--HELP"}, false, true, false, {}, ""},
        HabitRow{"--version", {"--version"}, false, false, true, {}, ""},
        HabitRow{"--version with a text", {"readme", "--version"}, false, false, true, {}, "readme"},
        HabitRow{"every documented switch is known",
                 {"-d=a", "-e=b", "-w", "-or", "-c", "-dd", "-df", "-t=1", "-b=2", "-count", "-all", "-o=f",
                  "-quote=d", "-p", "-h", "/h", "/?", "-help", "-v", "-0", "--help", "--version", "x"},
                 true, true, true, {}, "x"},
        HabitRow{"unknown switches by name, once each, in order",
                 {"--all", "-zz", "-ZZ=1", "readme", "/v", "-x=c:\\a", "-?", "--all", "-=x", "/help"},
                 false, false, false, {"--all", "-zz", "/v", "-x", "-?", "-", "/help"}, "readme"},
        HabitRow{"a word with a dash is still a switch; a blank before it makes it a word",
                 {"-draft", " -draft"}, false, false, false, {"-draft"}, " -draft"},
        HabitRow{"a lone dash or slash is the text, not a switch", {"/", "-"}, false, false, false, {}, "-"}));

TEST(ParseCommandLineEdgeTest, NoArgumentsReturnsFalseAndChangesNothing) {
  ResetOptions();
  // Values other than the defaults are planted first, so that a parser resetting the options on an
  // empty list would be noticed.
  SearchTerm = "kept";
  FindOption.Total = 7;
  EXPECT_FALSE(ParseCommandLine(std::vector<std::string>{}));
  EXPECT_EQ(SearchTerm, "kept");
  EXPECT_EQ(FindOption.Total, 7);
  ResetOptions();
}

TEST(ParseCommandLineEdgeTest, ReadsTheProcessArguments) {
  std::vector<std::string> argv = {"xtrov", "report", "-t=3", "-or"};
  std::vector<char*> pointers;
  // The loop takes each argument by reference so that the pointers lead into the strings of argv;
  // pointers to a loop copy would dangle. For the same reason argv must not change before the
  // parse.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  platform::SetProcessArguments(static_cast<int>(pointers.size()), pointers.data());
  ResetOptions();
  // Called without a list, the parser takes the arguments registered just before.
  EXPECT_TRUE(ParseCommandLine());
  EXPECT_EQ(SearchTerm, "report");
  EXPECT_EQ(FindOption.Total, 3);
  EXPECT_TRUE(FindOption.MatchAny);

  // With the program name alone the result must be false, which shows that this name does not
  // count as an argument. The first half could not show it, since the later text report would
  // replace xtrov anyway.
  char program[] = "xtrov";
  char* only[] = {program, nullptr};
  platform::SetProcessArguments(1, only);
  ResetOptions();
  EXPECT_FALSE(ParseCommandLine());
  ResetOptions();
}

}  // namespace
