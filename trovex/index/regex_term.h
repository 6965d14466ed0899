// A regular expression of the search text, compiled once with RE2 (linear in
// the subject's length whatever the pattern, as patterns come from any user
// of the service). It works on bytes: `.` is one byte, a newline included,
// and unless case counts only the ASCII letters match either case.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace trovex {

class RegexTerm {
 public:
  // Null, with error saying why, when the pattern does not compile or its
  // program is over the memory bound.
  static std::unique_ptr<RegexTerm> compile(std::string_view pattern, bool caseSensitive, std::string& error);
  // The whole subject matched by a '*'/'?' pattern in which only the bytes
  // marked in wildcard are wildcards.
  static std::unique_ptr<RegexTerm> forPattern(std::string_view text, const std::vector<bool>& wildcard,
                                               bool caseSensitive, std::string& error);
  ~RegexTerm();

  // Somewhere in subject (the pattern is unanchored unless it anchors itself).
  bool matches(std::string_view subject) const;
  // Every subject matching holds one of these (ASCII lowercased, whatever the
  // letter case rule); empty when nothing narrows it.
  const std::vector<std::string>& requiredLiterals() const { return required_; }

 private:
  RegexTerm() = default;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> required_;
};

// The program of one pattern may take this much memory; a pattern needing
// more fails to compile instead of slowing every search down.
inline constexpr long kRegexMemoryBytes = long{8} << 20;

}  // namespace trovex
