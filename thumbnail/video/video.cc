// SPDX-License-Identifier: GPL-3.0-or-later
// One run of ffmpeg picks a representative frame, fits it into the box and writes it encoded to
// its standard output; those bytes are the thumbnail as they are.
#include "thumbnail/video/video.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/child.h"
#include "base/saturating.h"

namespace thumbnail {

namespace {

constexpr std::array<std::string_view, 8> kVideoExtensions = {".avi", ".flv", ".mkv",  ".mp4",
                                                              ".ogm", ".rm",  ".rmvb", ".wmv"};

// The filter chain: a representative frame, scaled with its proportions kept so that it fits
// the box: `width` wide when the frame is wider than the box, `height` high otherwise.
std::string ScaleExpression(int64_t width, int64_t height) {
  char text[256];
  std::snprintf(text, sizeof text,
                "thumbnail,scale='if(gt(a,%lld/%lld),%lld,-1)':'if(gt(a,%lld/%lld),-1,%lld)'",
                static_cast<long long>(width), static_cast<long long>(height),
                static_cast<long long>(width), static_cast<long long>(width),
                static_cast<long long>(height), static_cast<long long>(height));
  return text;
}

// ffmpeg's encoder for the output format, or null when the format has none.
const char* CodecName(OutputFormat ofmt) {
  switch (ofmt) {
    case OutputPngCrush:
      return "png";
    case OutputJpeg:
      return "mjpeg";
    default:
      return nullptr;
  }
}

// ffmpeg reads a negative side as "keep the proportions", so a negative box would come back as
// some frame size nobody asked for; it is refused as the still-picture renderer refuses it.
std::optional<base::Error> CheckBox(int64_t width, int64_t height) {
  if (width >= 0 && height >= 0) return std::nullopt;
  return InvalidBoxError(width, height);
}

// The most a frame of the box may take: 16 bytes a pixel is twice a 16-bit RGBA PNG stored
// without compression (and far more than any MJPEG frame); the mebibyte covers a side's rounding,
// headers, metadata and an embedded colour profile. Past it ffmpeg is writing something else.
size_t FrameCap(int64_t width, int64_t height) {
  constexpr uint64_t kOverhead = uint64_t{1} << 20;
  const uint64_t pixels =
      base::SaturatingMultiply(static_cast<uint64_t>(width) + 2, static_cast<uint64_t>(height) + 2);
  return base::SaturatingAdd(base::SaturatingMultiply(pixels, 16), kOverhead);
}

// Whether the path no longer names the file that was opened: renamed over, or removed.
bool Replaced(int opened_fd, const std::string& path) {
  struct stat opened{};
  struct stat now{};
  if (fstat(opened_fd, &opened) != 0) return false;
  if (stat(path.c_str(), &now) != 0) return true;
  return opened.st_dev != now.st_dev || opened.st_ino != now.st_ino;
}

}  // namespace

bool IsVideoExtension(std::string_view lowered_extension) {
  for (std::string_view known : kVideoExtensions) {
    if (lowered_extension == known) return true;
  }
  return false;
}

const base::Error ErrVideoOverMemory("ffmpeg needed more memory than its video states");

base::Result<SharedBytes> RenderScaledFfmpeg(const RenderSpec& render, const std::string& path,
                                             const FfmpegChild& child) {
  if (auto refused = CheckBox(render.width, render.height)) return base::Fail(*refused);
  std::string expression = ScaleExpression(render.width, render.height);
  const char* codec = CodecName(render.ofmt);
  if (codec == nullptr) return base::Fail(ErrInvalidFormat);

  // The path is one argument of its own; no shell sees it.
  std::vector<std::string> args = {"-loglevel",  "0",    "-timelimit", "10",        "-an", "-i",
                                   path,         "-vf",  expression,   "-frames:v", "1",   "-f",
                                   "image2pipe", "-c:v", codec,        "-"};
  // ffmpeg's -timelimit counts processor time only; the clock ends a child stalled on a read.
  // It may read the video alone: a playlist inside must not reach files beyond it.
  base::ChildLimits limits{render.video_wall_clock, FrameCap(render.width, render.height),
                           base::Confinement{{path}}, child.watch, child.resident_cap};
  auto output = base::RunCapture("ffmpeg", args, limits);
  if (!output && output.error() == base::ErrChildOverMemory) {
    return base::Fail(ErrVideoOverMemory);
  }
  if (!output && child.opened_fd >= 0 && Replaced(child.opened_fd, path)) {
    return base::Fail("File replaced while its thumbnail was made for '" + path + "'");
  }
  if (!output) return base::Fail(output.error());
  return std::make_shared<const Bytes>(output->begin(), output->end());
}

}  // namespace thumbnail
