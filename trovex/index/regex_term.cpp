#include "trovex/index/regex_term.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cctype>

#include "trovex/index/byte_search.h"

namespace trovex {
namespace {

RE2::Options optionsFor(bool caseSensitive) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // a byte is a character
  o.set_dot_nl(true);                             // names may hold newlines; '.' is any byte, as '?' is
  o.set_case_sensitive(caseSensitive);
  o.set_log_errors(false);
  o.set_max_mem(kRegexMemoryBytes);
  return o;
}

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

std::string hexByte(unsigned c) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
}

// A class of exactly these bytes.
std::string classOf(const std::bitset<256>& set) {
  if (set.none()) return "[^\\x00-\\xff]";
  std::string out = "[";
  for (unsigned c = 0; c < 256;) {
    if (!set[c]) {
      ++c;
      continue;
    }
    unsigned end = c;
    while (end + 1 < 256 && set[end + 1]) ++end;
    out += hexByte(c);
    if (end > c) out += "-" + hexByte(end);
    c = end + 1;
  }
  return out + "]";
}

// The bytes a one-character token (a class, an escape) matches, read off
// RE2 itself; false when it does not compile alone.
bool bytesOf(std::string_view token, std::bitset<256>& set) {
  RE2 re(re2::StringPiece(token.data(), token.size()), optionsFor(true));
  if (!re.ok()) return false;
  for (unsigned c = 0; c < 256; ++c) {
    char b = static_cast<char>(c);
    set[c] = RE2::FullMatch(re2::StringPiece(&b, 1), re);
  }
  return true;
}

// The same byte set with both cases of its ASCII letters, as a class. A
// negated class or escape is folded before it is negated, as RE2 does:
// [^t] leaves out both t and T.
std::string foldedClass(std::string_view token) {
  std::bitset<256> set;
  if (!bytesOf(token, set)) return std::string(token);  // the whole pattern reports the error
  const bool negated = token.substr(0, 2) == "[^" || token.substr(0, 2) == "\\P";
  if (negated) set.flip();
  for (unsigned c = 0; c < 256; ++c)
    if (set[c] && isAsciiLetter(static_cast<unsigned char>(c))) set[c ^ 0x20] = true;
  if (negated) set.flip();
  return classOf(set);
}

// Where a token starting at i ends: an escape, or a class in brackets.
size_t escapeEnd(std::string_view p, size_t i) {
  if (i + 1 >= p.size()) return p.size();
  char k = p[i + 1];
  if ((k == 'x' || k == 'p' || k == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
    size_t close = p.find('}', i + 3);
    return close == std::string_view::npos ? p.size() : close + 1;
  }
  if (k == 'x') return std::min(p.size(), i + 4);
  if (k == 'p' || k == 'P') return std::min(p.size(), i + 3);
  if (k >= '0' && k <= '7') {
    size_t end = i + 2;
    while (end < p.size() && end < i + 4 && p[end] >= '0' && p[end] <= '7') ++end;
    return end;
  }
  return i + 2;
}

size_t classEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == ']') return j + 1;
    if (p[j] == '\\') {
      j = escapeEnd(p, j);
    } else if (p.compare(j, 2, "[:") == 0) {
      size_t close = p.find(":]", j + 2);
      j = close == std::string_view::npos ? p.size() : close + 2;
    } else {
      ++j;
    }
  }
  return p.size();
}

// RE2 folds case by Unicode's tables, which in Latin-1 pair bytes beyond
// ASCII too (0xC9 with 0xE9). A pattern that can name such a byte (raw, or
// by an escape or class) is rewritten to be compiled with case counting:
// each ASCII letter and each class or escape becomes a class holding both
// cases of its ASCII letters. Any other pattern folds the same either way.
bool foldsBeyondAscii(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) return true;
    if (c == '\\' && i + 1 < p.size()) {
      char k = p[i + 1];
      if (k == 'x' || k == 'p' || k == 'P' || k == 'C' || (k >= '0' && k <= '7')) return true;
      ++i;
    }
  }
  return false;
}

std::string withAsciiFolding(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Q') {
      // Literal up to \E.
      size_t end = p.find("\\E", i + 2);
      std::string_view lit = p.substr(i + 2, (end == std::string_view::npos ? p.size() : end) - (i + 2));
      for (char l : lit) {
        if (isAsciiLetter(static_cast<unsigned char>(l))) out += std::string("[") + l + static_cast<char>(l ^ 0x20) + "]";
        else out += hexByte(static_cast<unsigned char>(l));
      }
      i = end == std::string_view::npos ? p.size() : end + 2;
    } else if (c == '\\') {
      size_t end = escapeEnd(p, i);
      char k = i + 1 < p.size() ? p[i + 1] : '\0';
      std::string_view token = p.substr(i, end - i);
      out += (k == 'x' || k == 'p' || k == 'P' || (k >= '0' && k <= '7')) ? foldedClass(token) : std::string(token);
      i = end;
    } else if (c == '[') {
      size_t end = classEnd(p, i);
      out += foldedClass(p.substr(i, end - i));
      i = end;
    } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      // Flags and group names hold letters that are not literals.
      size_t end = p.find_first_of(":)>", i + 2);
      end = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, end - i));
      i = end;
    } else if (isAsciiLetter(static_cast<unsigned char>(c))) {
      out += std::string("[") + c + static_cast<char>(c ^ 0x20) + "]";
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// The anchors of a pattern (`^`, `$`, `\A`, `\z` outside classes and
// quoted text) with their places, and how a token at i ends.
struct Anchor {
  size_t at;
  bool start;  // `^` or `\A`
};

template <typename Visit>
void eachToken(std::string_view p, Visit visit) {
  for (size_t i = 0; i < p.size();) {
    size_t end;
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Q') {
      end = p.find("\\E", i + 2);
      end = end == std::string_view::npos ? p.size() : end + 2;
    } else if (c == '\\') {
      end = escapeEnd(p, i);
    } else if (c == '[') {
      end = classEnd(p, i);
    } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      end = p.find_first_of(":)>", i + 2);
      end = end == std::string_view::npos ? p.size() : end + 1;
    } else {
      end = i + 1;
    }
    visit(p.substr(i, end - i), i);
    i = end;
  }
}

// The pattern loosened for a search over names ended by NULs, so that every
// name it matches holds a match of the loose form (or begins right after
// one's NUL): what stands for any byte leaves NULs out, so that a match
// mostly stays in one name; a single `^` first and a single `$` last may
// take the NUL before or after a name; any other anchors are dropped (two
// in a row would ask for two NULs). Everything else is kept: it only lets
// more through.
std::string forNames(std::string_view p) {
  std::vector<Anchor> anchors;
  std::string_view lastToken;
  size_t lastAt = 0;
  eachToken(p, [&](std::string_view t, size_t at) {
    if (t == "^" || t == "\\A") anchors.push_back({at, true});
    if (t == "$" || t == "\\z") anchors.push_back({at, false});
    lastToken = t;
    lastAt = at;
  });
  size_t starts = 0, ends = 0;
  bool placed = true;
  for (const Anchor& a : anchors) {
    (a.start ? starts : ends) += 1;
    placed &= a.start ? a.at == 0 : a.at == lastAt;
  }
  const bool keepAnchors = placed && starts <= 1 && ends <= 1;
  std::string out;
  eachToken(p, [&](std::string_view t, size_t) {
    if (t == "^" || t == "\\A") {
      out += keepAnchors ? "(?:^|\\x00)" : "(?:)";
    } else if (t == "$" || t == "\\z") {
      out += keepAnchors ? "(?:$|\\x00)" : "(?:)";
    } else if (t == "." || t == "\\C") {
      out += "[^\\x00]";
    } else if (t.substr(0, 2) == "[^" && t.size() > 3 && t.back() == ']') {
      out.append(t.substr(0, t.size() - 1));
      out += "\\x00]";
    } else {
      out.append(t);
    }
  });
  return out;
}

// Literals one of which every match holds, from RE2's prefilter: its atoms
// and a test of which sets of atoms let the pattern match. Starting from all
// atoms, the shortest are left out (they narrow least) while a subject
// lacking all that remain still cannot match.
constexpr size_t kMostAtoms = 256;

std::vector<std::string> requiredAny(const std::string& pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter(1);
  int id = 0;
  if (filter.Add(pattern, options, &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  if (atoms.empty() || atoms.size() > kMostAtoms) return {};
  auto passes = [&](const std::vector<bool>& present) {
    std::vector<int> matched, potential;
    for (size_t a = 0; a < atoms.size(); ++a)
      if (present[a]) matched.push_back(static_cast<int>(a));
    filter.AllPotentials(matched, &potential);
    return !potential.empty();
  };
  if (passes(std::vector<bool>(atoms.size(), false))) return {};  // no atom is needed
  std::vector<size_t> order(atoms.size());
  for (size_t a = 0; a < order.size(); ++a) order[a] = a;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return atoms[x].size() < atoms[y].size(); });
  std::vector<bool> kept(atoms.size(), true), present(atoms.size(), false);
  for (size_t a : order) {
    present[a] = true;  // a subject holding a and every dropped atom...
    if (passes(present)) {
      present[a] = false;  // ...could match: a must stay
      continue;
    }
    kept[a] = false;
  }
  std::vector<std::string> out;
  for (size_t a = 0; a < atoms.size(); ++a)
    if (kept[a]) out.push_back(atoms[a]);
  return out;
}

}  // namespace

RegexTerm::~RegexTerm() = default;

std::unique_ptr<RegexTerm> RegexTerm::compile(std::string_view pattern, bool caseSensitive, std::string& error) {
  std::string text(pattern);
  bool fold = !caseSensitive;
  const bool rewritten = fold && foldsBeyondAscii(text);
  if (rewritten) {
    text = withAsciiFolding(text);
    fold = false;
  }
  RE2::Options options = optionsFor(!fold);
  auto term = std::unique_ptr<RegexTerm>(new RegexTerm());
  term->re_ = std::make_unique<RE2>(text, options);
  if (!term->re_->ok()) {
    error = term->re_->error();
    if (rewritten) {
      // Errors are told by the user's pattern, not by the rewritten one.
      RE2 original(std::string(pattern), optionsFor(caseSensitive));
      if (!original.ok()) error = original.error();
    }
    return nullptr;
  }
  term->required_ = requiredAny(text, options);
  auto scan = std::make_unique<RE2>(forNames(text), options);
  if (scan->ok()) term->scan_ = std::move(scan);
  return term;
}

std::unique_ptr<RegexTerm> RegexTerm::forPattern(std::string_view text, const std::vector<bool>& wildcard,
                                                 bool caseSensitive, std::string& error) {
  std::string pattern = "^";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < wildcard.size() && wildcard[i]) {
      pattern += c == '*' ? ".*" : ".";
    } else {
      // Punctuation may be special; every other byte stands for itself.
      if (c < 0x80 && std::ispunct(c)) pattern.push_back('\\');
      pattern.push_back(static_cast<char>(c));
    }
  }
  pattern += "$";
  return compile(pattern, caseSensitive, error);
}

namespace {
thread_local size_t matchSlot = 0;
}

RegexTerm::MatchSlot::MatchSlot(size_t slot) : previous_(matchSlot) { matchSlot = slot < kMatchSlots ? slot : 0; }
RegexTerm::MatchSlot::~MatchSlot() { matchSlot = previous_; }

const RE2& RegexTerm::forThisThread(const RE2& re, const Copies& copies) {
  const size_t slot = matchSlot;
  if (slot == 0) return re;
  // The copy compiles to the same program: the pattern compiled once already.
  std::call_once(copies.made[slot], [&] { copies.copy[slot] = std::make_unique<RE2>(re.pattern(), re.options()); });
  return *copies.copy[slot];
}

bool RegexTerm::matches(std::string_view subject) const {
  return forThisThread(*re_, reCopies_)
      .Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
}

bool RegexTerm::findInNames(std::string_view text, size_t from, size_t end, size_t& start, size_t& stop) const {
  re2::StringPiece found;
  if (!forThisThread(*scan_, scanCopies_)
           .Match(re2::StringPiece(text.data(), text.size()), from, end, RE2::UNANCHORED, &found, 1))
    return false;
  start = static_cast<size_t>(found.data() - text.data());
  stop = start + found.size();
  return true;
}

}  // namespace trovex
