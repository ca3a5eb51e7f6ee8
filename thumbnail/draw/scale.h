// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing step of Thumbnailer::RenderScaledImage, usable on its own: a decoded picture centred
// in the box on a transparent canvas. Stateless; each call owns what it makes, so calls may run on
// many threads at once.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "thumbnail/draw/canvas.h"
#include "thumbnail/image/image.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// Boxes with a side above kMaxBoxSide or a canvas above kMaxCanvasBytes are refused.
inline constexpr int64_t kMaxBoxSide = int64_t{1} << 20;
inline constexpr int64_t kMaxCanvasBytes = int64_t{1} << 31;

// "Invalid thumbnail size %dx%d": the refusal of a box, for stills and videos alike.
base::Error InvalidBoxError(int64_t width, int64_t height);

// The box of width x height with the picture fitted, centred and sampled by the scale format.
// Refuses a negative box or one beyond the limits above ("Invalid thumbnail size %dx%d"), and
// a picture whose maximum corner has no positive side ("Image has no pixels").
// Decoder errors met while reading rows come back unchanged.
base::Result<Canvas> DrawCanvas(int64_t width, int64_t height, ScaleFormat sfmt, Picture& picture);

}  // namespace thumbnail
