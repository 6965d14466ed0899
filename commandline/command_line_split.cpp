/*
 * Cuts one text into arguments with a cursor that only moves forward. SplitCommandLine discards
 * the first result of NextArgument and collects the others until one is empty, so NextArgument
 * must not return an empty argument before the end of the text.
 */
#include "commandline/command_line_split.h"

namespace {

class CommandLineCursor {
 public:
  CommandLineCursor(std::string_view text, LeadByteTest isLeadByte) : FText(text), FIsLeadByte(isLeadByte) {
    if (size_t nul = FText.find('\0'); nul != std::string_view::npos) FText = FText.substr(0, nul);
  }

  bool AtEnd() const { return FPos >= FText.size(); }
  unsigned char Peek(size_t ahead = 0) const {
    // The 0 given past the end also counts as a blank, so the loop that skips blanks has to test
    // AtEnd or it would never stop.
    return FPos + ahead < FText.size() ? static_cast<unsigned char>(FText[FPos + ahead]) : 0;
  }
  void Skip(size_t count) { FPos += count; }

  // Appends the next character, one or two bytes, to `out`.
  void TakeCharacter(std::string& out) {
    size_t length = 1;
    if (FIsLeadByte && FIsLeadByte(Peek()) && FPos + 1 < FText.size()) length = 2;
    out.append(FText.substr(FPos, length));
    FPos += length;
  }

  // The next argument; empty only at the end of the text.
  std::string NextArgument() {
    for (;;) {
      while (!AtEnd() && Peek() <= ' ') Skip(1);
      if (Peek() == '"' && Peek(1) == '"')
        Skip(2);
      else
        break;
    }
    std::string argument;
    while (!AtEnd() && Peek() > ' ') {
      if (Peek() == '"') {
        // Quotes may open in mid-argument: a"b c"d gives ab cd. A quote left open runs to the end
        // of the text.
        Skip(1);
        while (!AtEnd() && Peek() != '"') TakeCharacter(argument);
        if (!AtEnd()) Skip(1);
      } else {
        TakeCharacter(argument);
      }
    }
    return argument;
  }

 private:
  std::string_view FText;
  LeadByteTest FIsLeadByte;
  size_t FPos = 0;
};

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine, LeadByteTest isLeadByte) {
  CommandLineCursor cursor(commandLine, isLeadByte);
  cursor.NextArgument();  // the program's own path
  std::vector<std::string> arguments;
  for (std::string argument = cursor.NextArgument(); !argument.empty(); argument = cursor.NextArgument())
    arguments.push_back(std::move(argument));
  return arguments;
}
