/*
 * Defines the global options and lets ResetOptions put each one back to its default.
 */
#include "commandline/options.h"

// These must stay above kDefaultsSet: initialisation runs top to bottom, and its ResetOptions call
// needs the strings and the vector constructed.
TFindOption FindOption;
std::string SearchTerm;
std::string OutputFileName;
bool CountOnly;
std::string QuoteString;
bool PagedDisplay;
bool HelpRequested;
bool VersionRequested;
bool NulSeparated;
std::vector<std::string> UnknownSwitches;

void ResetOptions() {
  FindOption = TFindOption{};
  FindOption.ReturnFiles = true;
  FindOption.Total = 100;
  SearchTerm.clear();
  OutputFileName.clear();
  CountOnly = false;
  QuoteString.clear();
  PagedDisplay = false;
  HelpRequested = false;
  VersionRequested = false;
  NulSeparated = false;
  UnknownSwitches.clear();
}

namespace {
// The defaults hold from start-up on, before main runs.
const bool kDefaultsSet = (ResetOptions(), true);
}  // namespace
