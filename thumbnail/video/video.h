// SPDX-License-Identifier: GPL-3.0-or-later
// Video thumbnails: the extensions that name videos, and one run of ffmpeg that picks a
// representative frame, fits it into the box and writes it encoded. Stateless; safe from any
// thread, each call running a child of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/child.h"
#include "base/error.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// True when the lower-cased extension (with its dot) names a video.
bool IsVideoExtension(std::string_view lowered_extension);

// The video at `path` as ffmpeg's frame in the render's box and output format, its bytes as ffmpeg
// writes them. ffmpeg runs no longer than the render's video wall clock. `watch`, when given,
// is told of the ffmpeg child while it runs.
base::Result<SharedBytes> RenderScaledFfmpeg(const RenderSpec& render, const std::string& path,
                                             base::ChildWatch* watch = nullptr);

}  // namespace thumbnail
