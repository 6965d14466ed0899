// Substring search over the name arena, optionally ignoring ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovex {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string asciiLowered(std::string_view s);

// Finds a fixed needle in large buffers. The needle is stored lowercased when
// folding; then ASCII letters of the haystack match either case and every
// other byte matches exactly.
class ByteSearcher {
 public:
  ByteSearcher() = default;
  ByteSearcher(std::string_view needle, bool foldCase);

  // First occurrence starting in [from, end) that lies within [0, end), or
  // std::string_view::npos.
  size_t find(const char* haystack, size_t from, size_t end) const;
  size_t size() const { return needle_.size(); }
  const std::string& needle() const { return needle_; }
  bool foldCase() const { return foldCase_; }

  // Whether the needle occurs at haystack + pos (pos + size() <= haystack end).
  bool matchesAt(const char* at) const;

 private:
  size_t findScalar(const char* haystack, size_t from, size_t end) const;
#if defined(__x86_64__) && defined(__GNUC__)
  size_t findAvx2(const char* haystack, size_t& at, size_t end) const;
#endif

  std::string needle_;
  bool foldCase_ = false;
  // Bytes or-ed into the first/last haystack byte before comparing: 0x20
  // when that needle byte is a letter and case is folded, else 0.
  unsigned char firstOr_ = 0, lastOr_ = 0;
};

// Substring search in a short string (a name or a path), folding ASCII case
// when foldCase; needle already lowercased then. Returns npos if absent.
size_t findInShort(std::string_view haystack, std::string_view needle, bool foldCase, size_t from = 0);

// '*' any run of bytes (empty too), '?' exactly one byte, everything else
// literal. pattern already lowercased when foldCase.
bool wildcardMatch(std::string_view pattern, std::string_view subject, bool foldCase);

}  // namespace trovex
