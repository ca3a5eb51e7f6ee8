// SPDX-License-Identifier: GPL-3.0-or-later
// The one logger: standard error, "YYYY/MM/DD HH:MM:SS " in local time before each entry, one
// write(2) per entry, a line feed added only when the message lacks one. Safe from any thread;
// entries of concurrent threads never interleave.
#pragma once

#include <string_view>

namespace base {

void Log(std::string_view message);

}  // namespace base
