// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode simple lower-case mapping, code point by code point (utf8proc); bytes that are not
// valid UTF-8 pass unchanged. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string ToLower(std::string_view text);

// Appends the lower-cased text to out, for callers that reuse one buffer.
void AppendLower(std::string& out, std::string_view text);

}  // namespace base
