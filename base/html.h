// SPDX-License-Identifier: GPL-3.0-or-later
// HTML escaping of exactly five characters (& < > " '); every other byte passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string EscapeHtml(std::string_view text);

// Appends the escaped text to out, for building pages without temporaries.
void AppendEscapedHtml(std::string& out, std::string_view text);

}  // namespace base
