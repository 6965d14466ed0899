// ParseCommandLine over arbitrary argument lists (the input cut at NUL
// bytes): it must not crash, must give the same values when run again after
// ResetOptions, and must agree with a few rules checked here on the raw list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commandline/options.h"
#include "shell/xtrov.h"

namespace {

// A copy of the option globals, so that two runs can be compared after the globals were
// overwritten. An option missing from take() or operator== would differ unnoticed.
struct Snapshot {
  TFindOption find;
  std::string term, output, quote;
  bool count, paged, help, version;

  static Snapshot take() {
    // The values are matched to the members by position, so the order must follow the
    // declarations; two swapped strings would still compile.
    return Snapshot{FindOption, SearchTerm, OutputFileName, QuoteString, CountOnly, PagedDisplay, HelpRequested,
                    VersionRequested};
  }
  bool operator==(const Snapshot& o) const {
    return find.IncludeDir == o.find.IncludeDir && find.ExcludeDir == o.find.ExcludeDir &&
           find.WholeWord == o.find.WholeWord && find.MatchAny == o.find.MatchAny &&
           find.CaseSensitive == o.find.CaseSensitive && find.ReturnDirs == o.find.ReturnDirs &&
           find.ReturnFiles == o.find.ReturnFiles && find.Total == o.find.Total &&
           find.StartIndex == o.find.StartIndex && term == o.term && output == o.output && quote == o.quote &&
           count == o.count && paged == o.paged && help == o.help && version == o.version;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isSwitch(const std::string& a) { return a.size() >= 2 && (a[0] == '-' || a[0] == '/'); }

// The name ends at the first '='; without one, find gives npos and substr keeps the whole
// argument. "-T=5" therefore counts as "-t".
bool has(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args)
    if (isSwitch(a) && sameName(std::string_view(a).substr(0, a.find('=')), name)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    // Two NULs in a row produce an empty argument, so that case is covered too.
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // Only an input of size 0 gives an empty list; a single NUL gives two empty arguments.
  if (size > 0) args.push_back(current);

  ResetOptions();
  const Snapshot defaults = Snapshot::take();
  bool parsed = ParseCommandLine(args);
  const Snapshot first = Snapshot::take();
  // The empty list must be the only one refused, and a refusal must leave the defaults untouched.
  if (parsed != !args.empty()) abort();
  if (!parsed && !(first == defaults)) abort();

  ResetOptions();
  // Starting again from the defaults shows up anything the first run left behind outside these
  // globals.
  if (ParseCommandLine(args) != parsed || !(Snapshot::take() == first)) abort();
  if (!parsed) return 0;

  std::string term;
  for (const std::string& a : args)
    if (!isSwitch(a)) term = a;
  if (first.term != term) abort();
  // "-all" has to win over whatever other switches in the list say about the total and the start.
  if (has(args, "-all") && (first.find.Total != -1 || first.find.StartIndex != 0)) abort();
  if (!first.find.ReturnFiles && !first.find.ReturnDirs) abort();
  if (first.find.ReturnDirs != (has(args, "-dd") || has(args, "-df"))) abort();
  if (first.help != (has(args, "-h") || has(args, "/h") || has(args, "/?") || has(args, "-help"))) abort();
  if (first.find.WholeWord != has(args, "-w") || first.find.MatchAny != has(args, "-or") ||
      first.find.CaseSensitive != has(args, "-c") || first.count != has(args, "-count") ||
      first.paged != has(args, "-p") || first.version != has(args, "-v"))
    abort();
  // Checked in one direction only: a "-o" in the list proves nothing here about the output name.
  if (!has(args, "-o") && !first.output.empty()) abort();
  return 0;
}
