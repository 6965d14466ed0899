// The argument store: every switch argument as a name=value entry, in
// command-line order, and the last argument that is not a switch as Term.
//
// Lookups take the whole switch text, lead character included ("-d" and "/d"
// are different names), compare names without regard to ASCII letter case,
// and answer from the first entry of that name only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/stringlist.h"

// True for a text of at least two characters that begins with '-' or '/'.
bool IsSwitch(std::string_view text);

class TParamStrings : public TStringList {
 public:
  // The process's arguments 1 to n.
  TParamStrings();
  // The given arguments, as arguments 1 to n.
  explicit TParamStrings(const std::vector<std::string>& arguments);

  bool HasSwitch(std::string_view name) const;
  // The value of the first entry named `name`; empty when there is none.
  std::string GetValue(std::string_view name) const;
  // `defaultValue` when no entry is named `name`, else GetValue(name).
  std::string GetValueDef(std::string_view name, const std::string& defaultValue) const;
  // The value read as a 32-bit number: decimal, or hexadecimal after $, x, X,
  // 0x or 0X; leading blanks and one sign allowed, nothing after the digits.
  // `defaultValue` when the switch is absent or its value is no such number.
  int32_t GetIntValue(std::string_view name, int32_t defaultValue) const;

  const std::string& Term() const { return FTerm; }

 private:
  void AddArguments(const std::vector<std::string>& arguments);
  std::string FTerm;
};

// Reads `text` by GetIntValue's number syntax; false when it is no such number.
bool ReadInt32(std::string_view text, int32_t& value);
