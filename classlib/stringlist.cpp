/*
 * Keeps texts in order and reads them as name=value pairs on demand: the lookups cut an entry at
 * its first '=' each time, and nothing is split in advance. SetText fills the list from lines, and
 * Text, which SaveToFile writes out, joins it again.
 */
#include "classlib/stringlist.h"

#include "classlib/filestream.h"

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The view points into the list's own entry and holds only until the list changes.
std::string_view TStringList::Names(int index) const {
  std::string_view entry = (*this)[index];
  return entry.substr(0, entry.find('='));
}

std::string_view TStringList::ValueFromIndex(int index) const {
  std::string_view entry = (*this)[index];
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string_view entry = (*this)[i];
    size_t eq = entry.find('=');
    // An entry without '=' is passed over, even when its whole text equals the name.
    if (eq != std::string_view::npos && SameTextAscii(entry.substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? std::string() : std::string(ValueFromIndex(index));
}

void TStringList::SetText(std::string_view text) {
  // The old entries go first, so the text must not be a view into this list.
  FItems.clear();
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      FItems.emplace_back(text.substr(pos));
      break;
    }
    FItems.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
    // CR LF counts as one line end, so "a", CR LF, CR LF, "b" gives "a", an empty line and "b".
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string TStringList::Text() const {
  std::string out;
  for (const std::string& item : FItems) {
    out += item;
    out += "\r\n";
  }
  return out;
}

void TStringList::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, TFileStream::Mode::Create);
  std::string text = Text();
  file.Write(text.data(), text.size());
}
