// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/utf8.h"

#include <utf8proc.h>

namespace base {

// Lets utf8proc measure and decode the first sequence, folding its failures into one fixed Rune.
Rune DecodeRune(std::string_view text) {
  utf8proc_int32_t value = -1;
  const utf8proc_ssize_t width =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &value);
  // Empty text gives width 0 and lands here too, so a walk must test for the end itself.
  if (width <= 0) return Rune{-1, 1};
  return Rune{value, static_cast<size_t>(width)};
}

}  // namespace base
