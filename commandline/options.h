// What the user said on the command line, as process-wide values: defaulted
// at start-up, written once by ParseCommandLine, read-only afterwards.
#pragma once
#include <cstdint>
#include <string>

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

// Puts every value back to its start-up default (the program does this once
// before it runs; tests between cases).
void ResetOptions();
