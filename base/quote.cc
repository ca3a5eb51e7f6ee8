// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/quote.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {

namespace {

// Builds a quoted, escaped copy of a text in one pass. Quote decodes a rune at a time, writes an
// undecodable byte as hex itself, and hands the others to AppendEscapedRune, which copies, names
// or numbers them.
constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first with leading zeros kept: 7 with two digits shifts by 4, then 0,
// and gives "07".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space print as they are.
bool Printable(utf8proc_int32_t rune) {
  if (rune == ' ') return true;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void AppendEscapedRune(std::string& out, utf8proc_int32_t rune, std::string_view bytes) {
  // Must precede the Printable test, since both characters are punctuation and would be copied
  // unescaped.
  if (rune == '"' || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (Printable(rune)) {
    out += bytes;
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  const auto value = static_cast<uint32_t>(rune);
  if (value < ' ' || value == 0x7f) {
    out += "\\x";
    AppendHex(out, value, 2);
  } else if (value < 0x10000) {
    out += "\\u";
    AppendHex(out, value, 4);
  } else {
    out += "\\U";
    AppendHex(out, value, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const Rune rune = DecodeRune(text.substr(at));
    if (rune.value < 0) {  // not valid UTF-8: this one byte is shown by its value
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[at]), 2);
    } else {
      AppendEscapedRune(out, rune.value, text.substr(at, rune.width));
    }
    at += rune.width;
  }
  out += '"';
  return out;
}

}  // namespace base
