// SPDX-License-Identifier: GPL-3.0-or-later
// Drawing a decoded still picture into the box: fitted with its proportions kept, centred on a
// transparent canvas, sampled by the scale format, its colour profile converted to sRGB.
// Stateless; each call owns what it makes, so calls may run on many threads at once.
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

// The box of width x height with the picture fitted, centred and sampled by the scale format.
// Refuses a negative box or one beyond the limits above ("Invalid thumbnail size %dx%d"), and
// a picture whose maximum corner has no positive side ("Image has no pixels"). Decoder errors met
// while reading rows come back unchanged, and so does the refusal of a colour profile whose
// conversion would hold more than SrgbTransform::BytesFor allows.
base::Result<Canvas> DrawCanvas(int64_t width, int64_t height, ScaleFormat sfmt, Picture& picture);

}  // namespace thumbnail
