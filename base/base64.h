// SPDX-License-Identifier: GPL-3.0-or-later
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" fill). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Appends the encoding of bytes to out, for callers that reuse one buffer.
void AppendBase64(std::string& out, std::string_view bytes);

// Skips CR and LF anywhere, requires the "=" fill of a final incomplete group, accepts non-zero
// trailing bits, and fails with "illegal base64 data at input byte N" on anything else.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
