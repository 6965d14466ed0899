#include "search/terminal_quoting.h"

#include <cstddef>

namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The length of the well-formed UTF-8 sequence at `text[at]` that is not a
// C1 control, or 0 when the bytes there are no such sequence (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t PrintableSequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return IsControl(lead) ? 0 : 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080-U+009F are the C1 controls
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void AppendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

void AppendEscapedByte(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    default: AppendHexByte(out, byte);
  }
}

}  // namespace

bool NeedsTerminalQuoting(std::string_view text, bool utf8) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // the common case, tested first
      ++i;
      continue;
    }
    if (!utf8) {
      if (IsControl(byte)) return true;
      ++i;
      continue;
    }
    const size_t length = PrintableSequenceLength(text, i);
    if (length == 0) return true;
    i += length;
  }
  return false;
}

void AppendTerminalQuoted(std::string& out, std::string_view text, bool utf8) {
  out += "$'";
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\' || byte == '\'') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = utf8 ? PrintableSequenceLength(text, i) : (IsControl(byte) ? 0 : 1);
    if (length == 0) {
      AppendEscapedByte(out, byte);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  out += '\'';
}
