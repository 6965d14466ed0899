#include "shell/stderr_notes.h"

#include <string_view>

#include "platform/console.h"
#include "platform/file_io.h"
#include "search/terminal_quoting.h"

namespace {

platform::FileHandle ErrorOutput() { return platform::StdHandle(platform::StdStream::Error); }

void WriteNote(const std::string& line) {
  int ignored = 0;
  platform::WriteAll(ErrorOutput(), line.data(), line.size(), ignored);
}

}  // namespace

void NoteUnknownSwitches(const std::vector<std::string>& names) {
  if (names.empty()) return;
  // A name the user typed can still hold bytes that act on the terminal.
  const bool terminal = platform::IsTerminal(ErrorOutput());
  const bool utf8 = platform::TerminalDecodesUtf8();
  std::string lines;
  for (const std::string& name : names) {
    lines += "xtrov: unknown switch ";
    if (terminal && NeedsTerminalQuoting(name, utf8)) {
      AppendTerminalQuoted(lines, name, utf8);
    } else {
      lines += '\'';
      lines += name;
      lines += '\'';
    }
    lines += " ignored\n";
  }
  WriteNote(lines);
}

void NoteLimitCut(int32_t written, int32_t total) {
  if (!platform::IsTerminal(ErrorOutput())) return;
  WriteNote(std::to_string(written) + " of " + std::to_string(total) + " shown; -all shows every one\n");
}
