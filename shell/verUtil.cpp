#include "shell/verUtil.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/version_info.h"

namespace {

// Any object of this file: its address names the module that holds the code.
const char kModuleAnchor = 0;

// Length of the integer conversion that starts with the '%' at `text`, or 0
// when there is none there.
size_t IntegerConversionLength(const char* text) {
  // Starts past the '%'. strchr also matches the terminating zero, so each search below needs its
  // own test for the end of the text.
  size_t at = 1;
  while (text[at] != '\0' && std::strchr("-+ #0", text[at]) != nullptr) ++at;
  for (size_t digits = 0; text[at] >= '0' && text[at] <= '9'; ++at)
    if (++digits > 3) return 0;
  if (text[at] == '.') {
    ++at;
    for (size_t digits = 0; text[at] >= '0' && text[at] <= '9'; ++at)
      if (++digits > 3) return 0;
  }
  if (text[at] == '\0' || std::strchr("diuoxX", text[at]) == nullptr) return 0;
  return at + 1;
}

std::string FormatFourIntegers(const std::string& format, const int (&numbers)[4]) {
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    if (format.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    size_t length = IntegerConversionLength(format.c_str() + i);
    if (length == 0 || used == 4) {
      out += format[i++];
      continue;
    }
    char piece[1100];  // three-digit width and precision bound any conversion
    if (length == 2 && format[i + 1] == 'd') {
      // The plain conversion of the version line, without the C library's
      // formatter: the first use of that costs the tool's start page faults.
      out.append(piece, std::to_chars(piece, piece + sizeof piece, numbers[used++]).ptr);
    } else {
      const std::string conversion = format.substr(i, length);
      int written = std::snprintf(piece, sizeof piece, conversion.c_str(), numbers[used++]);
      if (written > 0) out.append(piece, std::min(static_cast<size_t>(written), sizeof piece - 1));
    }
    i += length;
  }
  return out;
}

std::string FormatVersion(uint32_t mostSignificant, uint32_t leastSignificant, const std::string& format) {
  const int numbers[4] = {static_cast<int>(mostSignificant >> 16), static_cast<int>(mostSignificant & 0xFFFF),
                          static_cast<int>(leastSignificant >> 16), static_cast<int>(leastSignificant & 0xFFFF)};
  return FormatFourIntegers(format, numbers);
}

}  // namespace

std::string GetFileVersionString(const std::string& fileName, const std::string& format) {
  const std::string path = fileName.empty() ? platform::ModulePathOf(&kModuleAnchor) : fileName;
  uint32_t mostSignificant = 0, leastSignificant = 0;
  if (!platform::ReadFixedFileVersion(path, mostSignificant, leastSignificant)) return std::string();
  return FormatVersion(mostSignificant, leastSignificant, format);
}

std::string GetRunningProgramVersionString(const std::string& format) {
  uint32_t mostSignificant = 0, leastSignificant = 0;
  if (!platform::ReadRunningProgramVersion(mostSignificant, leastSignificant)) return std::string();
  return FormatVersion(mostSignificant, leastSignificant, format);
}
