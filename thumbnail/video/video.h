// SPDX-License-Identifier: GPL-3.0-or-later
// Video thumbnails: the extensions that name videos, and one run of ffmpeg that picks a
// representative frame, fits it into the box and writes it encoded. Stateless; safe from any
// thread, each call running a child of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/error.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// True when the lower-cased extension (with its dot) names a video.
bool IsVideoExtension(std::string_view lowered_extension);

// What ffmpeg stopped for outgrowing the memory its video states fails with: "ffmpeg needed more
// memory than its video states".
extern const base::Error ErrVideoOverMemory;

// What a render holds its ffmpeg child to, beyond the video wall clock.
struct FfmpegChild {
  // Told of the child while it runs.
  base::ChildWatch* watch = nullptr;
  // Resident memory past which ffmpeg is stopped, and the render fails with ErrVideoOverMemory.
  std::optional<uint64_t> resident_cap;
  // The file as it was opened for the render, -1 for none: when ffmpeg fails and the path now
  // names another file, the render fails with "File replaced while its thumbnail was made for
  // 'PATH'" instead of ffmpeg's status.
  int opened_fd = -1;
};

// The video at `path` as ffmpeg's frame in the render's box and output format, its bytes as ffmpeg
// writes them. ffmpeg runs no longer than the render's video wall clock.
base::Result<SharedBytes> RenderScaledFfmpeg(const RenderSpec& render, const std::string& path,
                                             const FfmpegChild& child = {});

}  // namespace thumbnail
