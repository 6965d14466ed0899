// Splits a search text into words and reads the forms of each word: quoted
// parts, `!word`, `a|b`, `ext:a;b`, `regex:PATTERN`. It only reads the text;
// what each form matches is the query's (docs/search-syntax.md has the rules).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovex {

// One alternative of a word.
struct ParsedTerm {
  enum class Kind : unsigned char {
    kPlain,      // a plain word, a pattern or a path word
    kExtension,  // one item of ext:, as the suffix ".item"
    kRegex,      // the pattern of regex:
  };
  Kind kind = Kind::kPlain;
  std::string text;
  // kPlain: wildcard[i] tells whether text[i] is a `*` or `?` outside quotes
  // (a wildcard); empty when there is none.
  std::vector<bool> wildcard;
};

struct ParsedWord {
  bool negated = false;
  std::vector<ParsedTerm> alternatives;  // never empty; one for most words
};

std::vector<ParsedWord> parseSearchText(std::string_view text);

}  // namespace trovex
