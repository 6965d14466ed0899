/*
 * Splits configuration text into key and value entries, each with its line number, and throws
 * ConfigError at the first malformed line. Keys are not checked against known names, and an empty
 * value is passed on.
 */
#include "trovex/service/config_file.h"

namespace trovex {

namespace {
// Dropping a trailing '\r' lets files with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<ConfigEntry> parseConfig(std::string_view text, const std::string& fileName) {
  std::vector<ConfigEntry> entries;
  int lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; taking all that remains then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNo;
    // A comment only where a line begins: '#' is a legal byte of a path.
    std::string_view content = trim(line);
    if (content.empty() || content.front() == '#') continue;
    // Only the first '=' splits, so "root = /a=b" gives the value "/a=b".
    size_t eq = content.find('=');
    if (eq == std::string_view::npos)
      throw ConfigError(fileName + ":" + std::to_string(lineNo) + ": expected 'key = value'");
    std::string_view key = trim(content.substr(0, eq));
    if (key.empty()) throw ConfigError(fileName + ":" + std::to_string(lineNo) + ": missing key before '='");
    entries.push_back({std::string(key), std::string(trim(content.substr(eq + 1))), lineNo});
  }
  return entries;
}

}  // namespace trovex
