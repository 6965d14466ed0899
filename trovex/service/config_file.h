// The service's config file: "key = value" lines, '#' comments, blank lines.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trovex {

struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits the text into entries, blanks around key and value trimmed. A value
// may be empty. Throws ConfigError "<fileName>:<line>: ..." for a line that is
// not a comment, blank or key = value.
std::vector<ConfigEntry> parseConfig(std::string_view text, const std::string& fileName);

}  // namespace trovex
