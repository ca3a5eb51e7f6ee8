// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/stillRender.h"

#include "thumbnail/draw/drawCanvas.h"
#include "thumbnail/encode/imagecrush.h"
#include "thumbnail/encode/jpegEncode.h"

namespace thumbnail {

namespace {
constexpr int64_t kCrushSpeed = 10;  // the quantizer's fastest setting
constexpr int kJpegQuality = 75;
}  // namespace

base::Result<SharedBytes> RenderScaledImage(const RenderSpec& render, Picture& picture) {
  // The clock starts with the decoding, not while the render waited for its turn.
  picture.StartClock(render.still_wall_clock);
  auto canvas = DrawCanvas(render.width, render.height, render.sfmt, picture);
  if (!canvas) return base::Fail(canvas.error());
  switch (render.ofmt) {
    case OutputPngCrush:
      return crush(*canvas, kCrushSpeed);
    case OutputJpeg:
      return EncodeJpeg(*canvas, kJpegQuality);
    default:
      return base::Fail(ErrInvalidFormat);
  }
}

}  // namespace thumbnail
