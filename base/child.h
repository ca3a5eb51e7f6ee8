// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes without a shell: a program found on the search path, its standard output read
// to the end through a close-on-exec pipe, standard input and error on the null device, and the
// child always waited for. Safe to run from many threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The program's path as the search path finds it, or
// `exec: "NAME": executable file not found in $PATH`. A name holding "/" is used as it is.
Result<std::string> LookPath(const std::string& name);

// Runs name with args (without argv[0]) and returns everything it wrote to standard output.
// A child that fails reads "exit status N" or "signal: NAME" (for example "signal: killed").
// A child still running after `wallClock` is killed, and fails as killed children do.
Result<std::string> RunCapture(const std::string& name, const std::vector<std::string>& args,
                               std::optional<std::chrono::milliseconds> wallClock = std::nullopt);

}  // namespace base
