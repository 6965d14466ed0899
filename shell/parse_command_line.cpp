#include <array>
#include <string_view>

#include "commandline/cmdstr.h"
#include "commandline/options.h"
#include "platform/arguments.h"
#include "shell/xtrov.h"

namespace {

// Every switch name that a setting below asks for.
constexpr std::array<std::string_view, 22> kKnownSwitches = {
    "-v", "--version", "-w", "-or", "-c", "-d", "-e", "-dd", "-df", "-t", "-b",
    "-count", "-all", "-o", "-p", "-quote", "-0", "-h", "/h", "/?", "-help", "--help"};

bool IsKnownSwitch(std::string_view name) {
  for (std::string_view known : kKnownSwitches)
    if (SameTextAscii(name, known)) return true;
  return false;
}

// The switches nobody asks for, each once: a second -zz (or -ZZ) adds nothing.
std::vector<std::string> FindUnknownSwitches(const TParamStrings& store) {
  std::vector<std::string> unknown;
  for (int i = 0; i < store.Count(); ++i) {
    std::string_view name = store.Names(i);
    if (IsKnownSwitch(name) || store.IndexOfName(name) != i) continue;
    unknown.emplace_back(name);
  }
  return unknown;
}

}  // namespace

bool ParseCommandLine() { return ParseCommandLine(platform::ProcessArguments()); }

bool ParseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const TParamStrings store(arguments);

  VersionRequested = store.HasSwitch("-v") || store.HasSwitch("--version");

  FindOption.WholeWord = store.HasSwitch("-w");
  FindOption.MatchAny = store.HasSwitch("-or");
  FindOption.CaseSensitive = store.HasSwitch("-c");

  FindOption.IncludeDir = store.GetValue("-d");
  FindOption.ExcludeDir = store.GetValue("-e");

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
    FindOption.Total = -1;
    FindOption.StartIndex = 0;
  }

  if (store.HasSwitch("-o")) OutputFileName = store.GetValue("-o");

  PagedDisplay = store.HasSwitch("-p");

  QuoteString = store.GetValueDef("-quote", std::string());
  if (QuoteString == "d")
    QuoteString = "\"";
  else if (QuoteString == "s")
    QuoteString = "'";

  NulSeparated = store.HasSwitch("-0");

  SearchTerm = store.Term();

  HelpRequested = store.HasSwitch("-h") || store.HasSwitch("/h") || store.HasSwitch("/?") ||
                  store.HasSwitch("-help") || store.HasSwitch("--help");

  UnknownSwitches = FindUnknownSwitches(store);
  return true;
}
