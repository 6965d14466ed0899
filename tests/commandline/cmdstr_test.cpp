/*
 * Checks how a list of arguments is sorted into stored switches and a single search term, and how
 * the switches are then looked up. The lists are passed in directly, so the arguments of the test
 * process play no part. A lookup compares the part before the first = with the wanted name, lead
 * character included, and takes what follows as the value. Lookups leave the store as it was.
 */
#include "commandline/cmdstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// Copies the entries out in store order, so that one comparison covers their number, order and
// text.
std::vector<std::string> EntriesOf(const TParamStrings& store) {
  std::vector<std::string> entries;
  for (int i = 0; i < store.Count(); ++i) entries.push_back(store[i]);
  return entries;
}

// Only the length and the lead character count: "-=x" passes without a name, a lone dash does not,
// and a backslash is no lead.
TEST(IsSwitchTest, NeedsTwoCharactersAndALeadDashOrSlash) {
  EXPECT_TRUE(IsSwitch("-w"));
  EXPECT_TRUE(IsSwitch("/?"));
  EXPECT_TRUE(IsSwitch("-=x"));
  EXPECT_FALSE(IsSwitch("-"));
  EXPECT_FALSE(IsSwitch("/"));
  EXPECT_FALSE(IsSwitch(""));
  EXPECT_FALSE(IsSwitch("w-"));
  EXPECT_FALSE(IsSwitch("\\h"));
}

struct StoreRow {
  const char* what;
  Arguments arguments;
  std::vector<std::string> entries;
  std::string term;
};

class StoreTest : public testing::TestWithParam<StoreRow> {};

TEST_P(StoreTest, KeepsSwitchesInOrderAndTheLastOtherArgument) {
  const StoreRow& row = GetParam();
  TParamStrings store(row.arguments);
  EXPECT_EQ(EntriesOf(store), row.entries) << row.what;
  EXPECT_EQ(store.Term(), row.term) << row.what;
}

// A switch without = is stored with one added, so "-t" becomes "-t=". A value after a blank is an
// argument of its own: "-t", "10" leaves the switch empty and makes 10 the term. Each plain
// argument replaces the one before it, so only the last remains.
INSTANTIATE_TEST_SUITE_P(
    Construction, StoreTest,
    testing::Values(StoreRow{"no arguments", {}, {}, ""},
                    StoreRow{"the last plain argument wins", {"readme", "txt"}, {}, "txt"},
                    StoreRow{"a plain argument with a blank", {"readme txt"}, {}, "readme txt"},
                    StoreRow{"a switch without = gets one", {"-w"}, {"-w="}, ""},
                    StoreRow{"a switch with = is kept as it is", {"-d=c:\\a=b"}, {"-d=c:\\a=b"}, ""},
                    StoreRow{"duplicates stay, in order", {"-t=5", "-T=9", "-t"}, {"-t=5", "-T=9", "-t="}, ""},
                    StoreRow{"a value after a blank is the term", {"-t", "10"}, {"-t="}, "10"},
                    StoreRow{"lone - and / are terms", {"-", "x", "/"}, {}, "/"},
                    StoreRow{"a one-blank term", {" "}, {}, " "},
                    StoreRow{"unknown switches are stored", {"-x", "/v", "-=x"}, {"-x=", "/v=", "-=x"}, ""},
                    StoreRow{"switches between terms", {"a", "-w", "b", "-or"}, {"-w=", "-or="}, "b"}));

TEST(StoreLookupTest, NamesIgnoreCaseButNotTheLeadCharacter) {
  TParamStrings store({"-W", "-D=c:\\x", "/h"});
  EXPECT_TRUE(store.HasSwitch("-w"));
  EXPECT_EQ(store.GetValue("-d"), "c:\\x");
  EXPECT_TRUE(store.HasSwitch("/H"));
  // The stored entry is "/h", and a dash is not taken for a slash.
  EXPECT_FALSE(store.HasSwitch("-h"));
  EXPECT_FALSE(store.HasSwitch("h"));
  EXPECT_FALSE(store.HasSwitch("-"));
  TParamStrings slashed({"/d=c:\\x"});
  EXPECT_FALSE(slashed.HasSwitch("-d"));
  EXPECT_EQ(slashed.GetValue("-d"), "");
}

// With "-dd" stored, neither the shorter "-d" nor the longer "-ddd" is found.
TEST(StoreLookupTest, NameIsComparedAsAWholeText) {
  TParamStrings store({"-dd", "-count=3"});
  EXPECT_FALSE(store.HasSwitch("-d"));
  EXPECT_FALSE(store.HasSwitch("-ddd"));
  EXPECT_FALSE(store.HasSwitch("-c"));
  EXPECT_TRUE(store.HasSwitch("-dd"));
  EXPECT_EQ(store.GetValue("-COUNT"), "3");
}

// The bare "-o" is stored with an empty value and hides the file name behind it. The fallback of
// GetValueDef is for absent switches only, so it is not used here. GetIntValue does give its
// default for the empty "-t", because empty text is no number, and it does not go on to the later
// 9.
TEST(StoreLookupTest, FirstOccurrenceWinsEvenWhenEmpty) {
  TParamStrings store({"-o", "-o=file.txt", "-t=5", "-t=9"});
  EXPECT_EQ(store.GetValue("-o"), "");
  EXPECT_EQ(store.GetValueDef("-o", "fallback"), "");
  EXPECT_EQ(store.GetIntValue("-t", 100), 5);
  TParamStrings emptyFirst({"-t", "-t=9"});
  EXPECT_EQ(emptyFirst.GetIntValue("-t", 100), 100);
}

TEST(StoreLookupTest, AbsentSwitchGivesTheDefault) {
  TParamStrings store({"readme"});
  EXPECT_FALSE(store.HasSwitch("-w"));
  EXPECT_EQ(store.GetValue("-d"), "");
  EXPECT_EQ(store.GetValueDef("-quote", "none"), "none");
  EXPECT_EQ(store.GetIntValue("-t", -7), -7);
}

TEST(StoreLookupTest, ValueKeepsBlanksAndLaterEqualSigns) {
  TParamStrings store({"-quote= x ", "-d=a=b=c", "-e="});
  EXPECT_EQ(store.GetValue("-quote"), " x ");
  EXPECT_EQ(store.GetValue("-d"), "a=b=c");
  EXPECT_TRUE(store.HasSwitch("-e"));
  // Present with an empty value is not absent, so the default "x" stays unused.
  EXPECT_EQ(store.GetValueDef("-e", "x"), "");
}

TEST(StoreLookupTest, LookupsDoNotChangeTheStore) {
  TParamStrings store({"-t=5", "term"});
  store.GetIntValue("-t", 0);
  // Asking for a missing switch must not add an entry for it.
  store.GetValueDef("-missing", "x");
  store.HasSwitch("-t");
  EXPECT_EQ(EntriesOf(store), std::vector<std::string>{"-t=5"});
  EXPECT_EQ(store.Term(), "term");
}

}  // namespace
