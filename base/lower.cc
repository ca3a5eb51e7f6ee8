#include "base/lower.h"

#include <utf8proc.h>

namespace base {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t rune = -1;
    const utf8proc_ssize_t width =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &rune);
    if (width <= 0) {  // not valid UTF-8: the byte passes unchanged
      out += text[at];
      at++;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(rune), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
    at += static_cast<size_t>(width);
  }
  return out;
}

}  // namespace base
