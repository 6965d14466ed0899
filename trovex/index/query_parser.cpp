#include "trovex/index/query_parser.h"

#include "trovex/index/byte_search.h"

namespace trovex {
namespace {

// A word's bytes with its quotes taken away, and which of them were quoted.
struct RawWord {
  std::string bytes;
  std::vector<bool> quoted;

  size_t size() const { return bytes.size(); }
  RawWord part(size_t from, size_t to) const {
    return {bytes.substr(from, to - from), std::vector<bool>(quoted.begin() + from, quoted.begin() + to)};
  }
  bool operatorAt(size_t i, char c) const { return bytes[i] == c && !quoted[i]; }
  // Whether the word starts with prefix (any letter case), none of it quoted.
  bool startsWith(std::string_view prefix) const {
    if (bytes.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (quoted[i] || asciiLower(bytes[i]) != prefix[i]) return false;
    return true;
  }
  // The parts between unquoted separators.
  std::vector<RawWord> split(char separator) const {
    std::vector<RawWord> parts;
    size_t start = 0;
    for (size_t i = 0; i <= size(); ++i) {
      if (i < size() && !operatorAt(i, separator)) continue;
      parts.push_back(part(start, i));
      start = i + 1;
    }
    return parts;
  }
};

// Words at blanks outside quotes; a quote opens or closes a quoted part and
// an unclosed one runs to the end.
std::vector<RawWord> splitWords(std::string_view text) {
  std::vector<RawWord> words;
  RawWord word;
  bool inQuote = false;
  for (char c : text) {
    if (c == '"') {
      inQuote = !inQuote;
    } else if (!inQuote && (c == ' ' || c == '\t')) {
      if (!word.bytes.empty()) words.push_back(std::move(word));
      word = RawWord();
    } else {
      word.bytes.push_back(c);
      word.quoted.push_back(inQuote);
    }
  }
  if (!word.bytes.empty()) words.push_back(std::move(word));
  return words;
}

ParsedTerm plainTerm(const RawWord& w) {
  ParsedTerm t;
  t.text = w.bytes;
  for (size_t i = 0; i < w.size(); ++i) {
    if ((w.bytes[i] == '*' || w.bytes[i] == '?') && !w.quoted[i]) {
      if (t.wildcard.empty()) t.wildcard.assign(w.size(), false);
      t.wildcard[i] = true;
    }
  }
  return t;
}

constexpr std::string_view kExtensionPrefix = "ext:";
constexpr std::string_view kRegexPrefix = "regex:";

// One alternative: an ext: form with at least one item, else a plain word.
void addAlternative(const RawWord& w, std::vector<ParsedTerm>& out) {
  if (w.startsWith(kExtensionPrefix)) {
    size_t before = out.size();
    for (const RawWord& item : w.part(kExtensionPrefix.size(), w.size()).split(';')) {
      std::string_view name = item.bytes;
      if (!name.empty() && name[0] == '.') name.remove_prefix(1);
      if (name.empty()) continue;
      ParsedTerm t;
      t.kind = ParsedTerm::Kind::kExtension;
      t.text = "." + std::string(name);
      out.push_back(std::move(t));
    }
    if (out.size() > before) return;
  }
  out.push_back(plainTerm(w));
}

ParsedWord parseWord(const RawWord& raw) {
  ParsedWord word;
  RawWord body = raw;
  if (raw.size() > 1 && raw.operatorAt(0, '!')) {
    word.negated = true;
    body = raw.part(1, raw.size());
  }
  if (body.startsWith(kRegexPrefix)) {
    ParsedTerm t;
    t.kind = ParsedTerm::Kind::kRegex;
    t.text = body.bytes.substr(kRegexPrefix.size());
    word.alternatives.push_back(std::move(t));
    return word;
  }
  for (const RawWord& alternative : body.split('|'))
    if (alternative.size() > 0) addAlternative(alternative, word.alternatives);
  if (word.alternatives.empty()) word.alternatives.push_back(plainTerm(body));  // only '|'
  return word;
}

}  // namespace

std::vector<ParsedWord> parseSearchText(std::string_view text) {
  std::vector<ParsedWord> words;
  for (const RawWord& raw : splitWords(text)) words.push_back(parseWord(raw));
  return words;
}

}  // namespace trovex
