// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/lower.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {

namespace {

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void AppendLower(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  size_t at = 0;
  // An ASCII byte is always a code point of its own and maps within ASCII, so runs of them skip
  // the decoder; file names are mostly such runs.
  while (at < text.size() && IsAscii(text[at])) *to++ = LowerAscii(text[at++]);
  if (at == text.size()) return;
  out.resize(static_cast<size_t>(to - out.data()));
  while (at < text.size()) {
    if (IsAscii(text[at])) {
      out += LowerAscii(text[at++]);
      continue;
    }
    const Rune rune = DecodeRune(text.substr(at));
    if (rune.value < 0) {  // not valid UTF-8: the byte passes unchanged
      out += text[at];
    } else {
      utf8proc_uint8_t encoded[4];
      const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(rune.value), encoded);
      out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
    }
    at += rune.width;
  }
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLower(out, text);
  return out;
}

}  // namespace base
