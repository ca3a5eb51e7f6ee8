// Palette crushing: the canvas reduced to at most 256 colours by libimagequant and written as an
// indexed PNG at best compression. Each call owns its handles; calls may run on many threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "imagequant/Result.h"
#include "thumbnail/canvas.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// The palette PNG of the canvas, quantized at the given speed (the library accepts 1 to 10).
base::Result<SharedBytes> crush(const Canvas& canvas, int64_t speed);

// The steps of crush, declared for its tests.

// The canvas as the quantizer's RGBA bytes: its stored premultiplied bytes, width x height x 4 of
// them (fewer when the canvas holds fewer). A view into the canvas, valid while it lives.
std::span<const uint8_t> imageToRgba32(const Canvas& canvas);

// An indexed picture: one palette index per pixel in rows of `width` bytes from the top, and the
// palette whose colours are premultiplied.
struct PalettedImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> indices;
  imagequant::Palette palette;
};

// The indices laid out as a width x height picture with the palette; indices beyond the picture
// are ignored and missing ones stay 0.
PalettedImage rgb8PaletteToImage(int64_t width, int64_t height, std::span<const uint8_t> indices,
                                 imagequant::Palette palette);

// The picture as a PNG of colour type 3, depth 8, at deflate level 9, with straight colours in
// PLTE and the alphas in tRNS; errors are libpng's own messages.
base::Result<Bytes> encodePalettedPng(const PalettedImage& image);

}  // namespace thumbnail
