// The number syntax of the argument store against a slow reader written from
// the rules: blanks, one sign, decimal digits or a hexadecimal marker and at
// most 8 significant hexadecimal digits, nothing after.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "commandline/cmdstr.h"

namespace {

std::optional<int32_t> referenceRead(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  std::string rest = value.substr(i);
  std::string digits;
  int base = 10;
  if (rest.rfind("0x", 0) == 0 || rest.rfind("0X", 0) == 0) {
    base = 16;
    digits = rest.substr(2);
  } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    base = 16;
    digits = rest.substr(1);
  } else {
    digits = rest;
  }
  if (digits.empty()) return std::nullopt;
  const std::string allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.find_first_not_of(allowed) != std::string::npos) return std::nullopt;
  size_t firstSignificant = digits.find_first_not_of('0');
  std::string significant = firstSignificant == std::string::npos ? "" : digits.substr(firstSignificant);
  if (base == 16) {
    if (significant.size() > 8) return std::nullopt;
    uint32_t pattern = significant.empty() ? 0 : static_cast<uint32_t>(std::stoul(significant, nullptr, 16));
    if (negative) pattern = ~pattern + 1;
    return static_cast<int32_t>(pattern);
  }
  // Decimal: compare as digit strings first, so no length can overflow.
  const std::string limit = negative ? "2147483648" : "2147483647";
  if (significant.size() > limit.size() || (significant.size() == limit.size() && significant > limit))
    return std::nullopt;
  long long magnitude = significant.empty() ? 0 : std::stoll(significant);
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t fallback = static_cast<int32_t>(uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                                          uint32_t{data[3]} << 24);
  std::string value(reinterpret_cast<const char*>(data + 4), size - 4);

  std::optional<int32_t> expected = referenceRead(value);
  int32_t read = 0;
  bool valid = ReadInt32(value, read);
  if (valid != expected.has_value() || (valid && read != *expected)) abort();

  // The same through the store, as the tool asks for -t: the first entry wins
  // and the default comes back for anything that is no number.
  TParamStrings store({"-T=" + value, "-t=12"});
  if (store.GetIntValue("-t", fallback) != expected.value_or(fallback)) abort();
  return 0;
}
