/*
 * Turns the argument list into the global option values that the rest of the program reads.
 */
#include "commandline/cmdstr.h"
#include "commandline/options.h"
#include "platform/arguments.h"
#include "shell/xtrov.h"

bool ParseCommandLine() { return ParseCommandLine(platform::ProcessArguments()); }

bool ParseCommandLine(const std::vector<std::string>& arguments) {
  // Returns before any option is touched, so the values set earlier stand.
  if (arguments.empty()) return false;
  const TParamStrings store(arguments);

  VersionRequested = store.HasSwitch("-v");

  FindOption.WholeWord = store.HasSwitch("-w");
  FindOption.MatchAny = store.HasSwitch("-or");
  FindOption.CaseSensitive = store.HasSwitch("-c");

  FindOption.IncludeDir = store.GetValue("-d");
  FindOption.ExcludeDir = store.GetValue("-e");

  // -dd wins when both are given; with neither, the earlier values stay.
  if (store.HasSwitch("-dd")) {
    FindOption.ReturnDirs = true;
    FindOption.ReturnFiles = false;
  } else if (store.HasSwitch("-df")) {
    FindOption.ReturnDirs = true;
    FindOption.ReturnFiles = true;
  }

  FindOption.Total = store.GetIntValue("-t", FindOption.Total);
  FindOption.StartIndex = store.GetIntValue("-b", FindOption.StartIndex);

  CountOnly = store.HasSwitch("-count");

  // After -t and -b, so that -all wins wherever it stands.
  if (store.HasSwitch("-all")) {
    // TTrovexCLI::Run applies a limit only when it is above zero, so -1 asks for all matches.
    FindOption.Total = -1;
    FindOption.StartIndex = 0;
  }

  if (store.HasSwitch("-o")) OutputFileName = store.GetValue("-o");

  PagedDisplay = store.HasSwitch("-p");

  QuoteString = store.GetValueDef("-quote", std::string());
  // For example, d wraps a path as "a", s as 'a', and any other text, such as ##, is put on both
  // sides unchanged.
  if (QuoteString == "d")
    QuoteString = "\"";
  else if (QuoteString == "s")
    QuoteString = "'";

  SearchTerm = store.Term();

  HelpRequested = store.HasSwitch("-h") || store.HasSwitch("/h") || store.HasSwitch("/?") || store.HasSwitch("-help");
  return true;
}
