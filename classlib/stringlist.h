// An ordered list of 8-bit texts with name=value lookup, as the tool's
// argument store and help text use it: unsorted, duplicates kept, names
// compared without regard to ASCII letter case, '=' between name and value.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class TStringList {
 public:
  virtual ~TStringList() = default;

  void Add(std::string text) { FItems.push_back(std::move(text)); }
  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  void Clear() { FItems.clear(); }

  // Index of the first entry whose name equals `name`, or -1.
  int IndexOfName(std::string_view name) const;
  // The text before the first '=' of entry `index` (all of it when there is none).
  std::string_view Names(int index) const;
  // The text after the first '=' of entry `index`; empty when there is none.
  std::string_view ValueFromIndex(int index) const;
  // The value of the first entry named `name`; empty when none is.
  std::string Values(std::string_view name) const;

  // Replaces the entries by the lines of `text`. Lines end at CR LF, a lone CR
  // or a lone LF; the text ends at its first NUL; a final line end adds no
  // empty line.
  void SetText(std::string_view text);
  // Every entry followed by CR LF.
  std::string Text() const;
  // Writes Text() to a new file; raises EFCreateError or EWriteError.
  void SaveToFile(const std::string& fileName) const;

 private:
  std::vector<std::string> FItems;
};

// ASCII letters compared regardless of case, every other byte exactly.
bool SameTextAscii(std::string_view a, std::string_view b);
