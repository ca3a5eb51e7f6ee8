// SPDX-License-Identifier: GPL-3.0-or-later
// Whether ffmpeg starts as video renders start it: found on the search path and confined. Asked
// once at start-up so that a server whose videos will all fail says so, and why, in one line.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace thumbnail {

// None when a confined `ffmpeg -version` runs; otherwise the line to log: ffmpeg missing, failing
// only confined (with what it lacks, as far as can be told), or failing at all.
std::optional<std::string> FfmpegStartProblem();

}  // namespace thumbnail
