// SPDX-License-Identifier: GPL-3.0-or-later
// Thumbnailer::RenderScaledImage: the picture drawn into the box, then encoded by the output
// format. An unknown output format is refused only after drawing, so decoder errors come first.
#include "thumbnail/draw/scale.h"

#include "thumbnail/Thumbnailer.h"
#include "thumbnail/encode/imagecrush.h"
#include "thumbnail/encode/jpegEncode.h"

namespace thumbnail {

namespace {
constexpr int64_t kCrushSpeed = 10;  // the quantizer's fastest setting
constexpr int kJpegQuality = 75;
}  // namespace

base::Result<SharedBytes> Thumbnailer::RenderScaledImage(Picture& picture) {
  auto canvas = DrawCanvas(width_, height_, sfmt_, picture);
  if (!canvas) return base::Fail(canvas.error());
  switch (ofmt_) {
    case OutputPngCrush:
      return crush(*canvas, kCrushSpeed);
    case OutputJpeg:
      return EncodeJpeg(*canvas, kJpegQuality);
    default:
      return base::Fail(ErrInvalidFormat);
  }
}

}  // namespace thumbnail
