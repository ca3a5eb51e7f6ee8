// SPDX-License-Identifier: GPL-3.0-or-later
// The one logger: standard error, "YYYY/MM/DD HH:MM:SS " in local time before each entry, one
// write(2) per entry, a line feed added only when the message lacks one. Safe from any thread;
// entries of concurrent threads never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

void Log(std::string_view message);

// Text that comes from outside (a path, a request target) as an entry shows it: control
// characters escaped (base/controls.h), and text that would show longer than kShownAtMost cut in
// the middle, its start and its end kept around "... (N bytes, cut) ...", N the text's length.
// A request's entry therefore stays a few KiB whatever its client sent.
inline constexpr size_t kShownAtMost = 4096;
std::string ForLog(std::string_view text);

}  // namespace base
