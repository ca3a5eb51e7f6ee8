// SPDX-License-Identifier: GPL-3.0-or-later
// Control characters written as text, so that a path or name from a request or the file system
// stays on one log line and can be read back byte for byte. A pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every C0 byte, DEL, and each byte of a C1 character in valid UTF-8 (U+0080..U+009F, the bytes
// C2 80..C2 9F) as \xHH in lower case; every other byte, invalid UTF-8 included, unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace base
