/*
 * Checks the defaults of the global option variables, at program start and again after
 * ResetOptions. Both tests use one helper as the list of expected values, so a new option needs a
 * line there and a changed value in the reset test.
 */
#include "commandline/options.h"

#include <gtest/gtest.h>

namespace {

void ExpectDefaults() {
  EXPECT_EQ(FindOption.IncludeDir, "");
  EXPECT_EQ(FindOption.ExcludeDir, "");
  EXPECT_FALSE(FindOption.WholeWord);
  EXPECT_FALSE(FindOption.MatchAny);
  EXPECT_FALSE(FindOption.CaseSensitive);
  EXPECT_FALSE(FindOption.ReturnDirs);
  EXPECT_TRUE(FindOption.ReturnFiles);
  EXPECT_EQ(FindOption.Total, 100);
  EXPECT_EQ(FindOption.StartIndex, 0);
  EXPECT_EQ(SearchTerm, "");
  EXPECT_EQ(OutputFileName, "");
  EXPECT_FALSE(CountOnly);
  EXPECT_EQ(QuoteString, "");
  EXPECT_FALSE(PagedDisplay);
  EXPECT_FALSE(HelpRequested);
  EXPECT_FALSE(VersionRequested);
}

// Nothing in this program changes the options but the reset test below, and
// that one puts the defaults back.
TEST(OptionsTest, DefaultsHoldBeforeAnyReset) { ExpectDefaults(); }

TEST(OptionsTest, ResetRestoresEveryDefault) {
  // The values go in by member order. Each has to differ from its default, or a forgotten reset
  // would not show.
  FindOption = {"in", "out", true, true, true, true, false, 5, 6};
  SearchTerm = "s";
  OutputFileName = "o";
  CountOnly = true;
  QuoteString = "q";
  PagedDisplay = true;
  HelpRequested = true;
  VersionRequested = true;
  ResetOptions();
  ExpectDefaults();
}

}  // namespace
