// What the user said on the command line, as process-wide values: defaulted
// at start-up, written once by ParseCommandLine, read-only afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TFindOption {
  std::string IncludeDir;
  std::string ExcludeDir;
  bool WholeWord;
  bool MatchAny;
  bool CaseSensitive;
  bool ReturnDirs;
  bool ReturnFiles;
  int32_t Total;
  int32_t StartIndex;
};

extern TFindOption FindOption;
extern std::string SearchTerm;
extern std::string OutputFileName;
extern bool CountOnly;
extern std::string QuoteString;
extern bool PagedDisplay;
extern bool HelpRequested;
extern bool VersionRequested;
// -0: every result ends with a NUL byte instead of a line end, and is never
// quoted for the terminal.
extern bool NulSeparated;
// Switches that no setting asks for, by name as first given, each once; the
// entry names them on standard error.
extern std::vector<std::string> UnknownSwitches;

// Puts every value back to its start-up default (the program does this once
// before it runs; tests between cases).
void ResetOptions();
