/*
 * Turns an argument list into entries of a string list and answers lookups by name from them. Both
 * constructors feed AddArguments, which files a switch as an entry and keeps other text as the
 * term. Lookups that take a default ask for the entry's index first, so an absent switch differs
 * from one with an empty value. For numbers, ReadInt32 strips blanks and the sign, then hands the
 * rest to a hexadecimal or a decimal digit reader.
 */
#include "commandline/cmdstr.h"

#include "platform/arguments.h"

bool IsSwitch(std::string_view text) { return text.size() >= 2 && (text[0] == '-' || text[0] == '/'); }

TParamStrings::TParamStrings() { AddArguments(platform::ProcessArguments()); }

TParamStrings::TParamStrings(const std::vector<std::string>& arguments) { AddArguments(arguments); }

void TParamStrings::AddArguments(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    // A lone "-" or "/" is too short to be a switch and becomes the term; an empty argument also
    // replaces an earlier term.
    if (!IsSwitch(argument))
      FTerm = argument;
    else if (argument.find('=') != std::string::npos)
      Add(argument);
    else
      Add(argument + "=");  // every entry has a name and a (possibly empty) value
  }
}

bool TParamStrings::HasSwitch(std::string_view name) const { return IndexOfName(name) >= 0; }

std::string TParamStrings::GetValue(std::string_view name) const { return Values(name); }

std::string TParamStrings::GetValueDef(std::string_view name, const std::string& defaultValue) const {
  int index = IndexOfName(name);
  return index < 0 ? defaultValue : std::string(ValueFromIndex(index));
}

int32_t TParamStrings::GetIntValue(std::string_view name, int32_t defaultValue) const {
  int index = IndexOfName(name);
  if (index < 0) return defaultValue;
  int32_t value = 0;
  return ReadInt32(ValueFromIndex(index), value) ? value : defaultValue;
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits to the end of `digits` as a 32-bit pattern; at most 8
// significant digits.
bool ReadHexPattern(std::string_view digits, uint32_t& pattern) {
  if (digits.empty()) return false;
  pattern = 0;
  int significant = 0;
  for (char c : digits) {
    int digit = HexDigitValue(c);
    if (digit < 0) return false;
    // Leading zeros do not count, so "$0000000012" is read as 18 despite its ten digits. A ninth
    // significant digit is refused before the shift could push bits out.
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 8) return false;
    pattern = (pattern << 4) | static_cast<uint32_t>(digit);
  }
  return true;
}

// Decimal digits to the end of `digits`, as a magnitude capped just above the
// largest 32-bit one so that long inputs cannot overflow.
bool ReadDecimalMagnitude(std::string_view digits, uint64_t& magnitude) {
  if (digits.empty()) return false;
  constexpr uint64_t kCap = uint64_t{1} << 32;
  magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    // Capping after each digit keeps the next product far inside 64 bits, and a capped value stays
    // above both limits in ReadInt32 whatever digits follow.
    if (magnitude > kCap) magnitude = kCap;
  }
  return true;
}

}  // namespace

bool ReadInt32(std::string_view text, int32_t& value) {
  size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return false;
  text.remove_prefix(pos);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t markerLength = 0;
  if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X'))
    markerLength = 1;
  else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    markerLength = 2;

  if (markerLength > 0) {
    uint32_t pattern = 0;
    if (!ReadHexPattern(text.substr(markerLength), pattern)) return false;
    // "-$1" becomes the pattern FFFFFFFF and so -1; "-$FFFFFFFF" becomes 1.
    if (negative) pattern = 0u - pattern;  // two's-complement negation of the pattern
    value = static_cast<int32_t>(pattern);
    return true;
  }
  uint64_t magnitude = 0;
  if (!ReadDecimalMagnitude(text, magnitude)) return false;
  if (magnitude > (negative ? uint64_t{2147483648} : uint64_t{2147483647})) return false;
  // Negated in 64 bits because 2147483648, allowed after a minus sign, does not fit a positive
  // int32_t.
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}
