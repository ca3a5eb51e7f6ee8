// SPDX-License-Identifier: GPL-3.0-or-later
// Walking UTF-8 text one code point at a time, with utf8proc's decoder. Pure; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The code point at the start of text and how many bytes encode it. A byte that does not start
// valid UTF-8 reads as value -1, one byte wide, so that a walk shows it byte by byte.
struct Rune {
  int32_t value;
  size_t width;
};

// Decodes the first code point of a non-empty text.
Rune DecodeRune(std::string_view text);

}  // namespace base
