// SPDX-License-Identifier: GPL-3.0-or-later
// Double-quoted text with escapes, as the %q of the system's messages prints it: \" \\ \a \b \f
// \n \r \t \v, other control bytes and invalid UTF-8 as \xHH, other unprintable runes as \uHHHH
// or \UHHHHHHHH; printable Unicode unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

}  // namespace base
