// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/ffmpegCheck.h"

#include <chrono>
#include <memory>

#include "base/child.h"
#include "base/landlock.h"

namespace thumbnail {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConsequence = ": video thumbnails will fail";

// What the confined program lacked, as far as its own files tell: a library that no folder of the
// loader's search holds (the loader may find it elsewhere, unconfined), or else something it
// reads as it runs beyond what it was allowed.
std::string Lacking(const std::string& program) {
  const std::shared_ptr<const base::StartNeeds> needs = base::ConfinedProgramNeeds(program);
  if (!needs->missing.empty()) {
    return "the library " + needs->missing.front() +
           ", which its RUNPATH, LD_LIBRARY_PATH and the library folders do not hold";
  }
  return "a path beyond " + needs->files.front() +
         ", its loader, its libraries, its RUNPATH folders and the system's program and library "
         "folders";
}

}  // namespace

std::optional<std::string> FfmpegStartProblem() {
  base::Result<std::string> program = base::LookPath("ffmpeg");
  if (!program)
    return "ffmpeg missing (" + program.error().message() + ")" + std::string(kConsequence);
  base::ChildLimits limits;
  limits.wall_clock = 5s;
  limits.output_cap = size_t{1} << 20;
  limits.confinement = base::Confinement{};
  base::Result<std::string> confined = base::RunCapture("ffmpeg", {"-version"}, limits);
  if (confined) return std::nullopt;
  limits.confinement.reset();
  if (base::Result<std::string> unconfined = base::RunCapture("ffmpeg", {"-version"}, limits);
      !unconfined) {
    return "ffmpeg -version fails (" + unconfined.error().message() + ")" +
           std::string(kConsequence);
  }
  return "ffmpeg fails confined (" + confined.error().message() +
         ") though it runs unconfined; "
         "it lacks " +
         Lacking(*program) + std::string(kConsequence);
}

}  // namespace thumbnail
