// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/controls.h"

namespace base {

namespace {

void AppendHexByte(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

bool IsC0OrDel(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// C2 is never a continuation byte, so C2 followed by 80..9F is always one whole C1 character.
bool StartsC1(std::string_view text, size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xc2 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); at++) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (IsC0OrDel(byte)) {
      AppendHexByte(out, byte);
    } else if (StartsC1(text, at)) {
      AppendHexByte(out, byte);
      AppendHexByte(out, static_cast<unsigned char>(text[++at]));
    } else {
      out += text[at];
    }
  }
  return out;
}

}  // namespace base
