// The one-text command line against a character-by-character reference:
// quotes toggle and are dropped, separators (codes 1-32) end an argument
// outside quotes, empty arguments vanish, the first argument is the program.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commandline/command_line_split.h"

namespace {

bool isLead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

std::vector<std::string> referenceSplit(std::string text, LeadByteTest lead) {
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // Characters first: a lead byte takes the byte after it.
  std::vector<std::string> characters;
  for (size_t i = 0; i < text.size();) {
    size_t length = lead && lead(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
    characters.push_back(text.substr(i, length));
    i += length;
  }
  std::vector<std::string> words;
  std::string current;
  bool quoted = false;
  for (const std::string& c : characters) {
    if (c == "\"") {
      quoted = !quoted;
    } else if (!quoted && c.size() == 1 && static_cast<unsigned char>(c[0]) <= ' ') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(current);
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (SplitCommandLine(text) != referenceSplit(text, nullptr)) abort();
  if (SplitCommandLine(text, isLead) != referenceSplit(text, isLead)) abort();
  return 0;
}
