// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/lower.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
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
  return out;
}

}  // namespace base
