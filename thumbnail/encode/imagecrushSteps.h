// SPDX-License-Identifier: GPL-3.0-or-later
// The steps of crush between the canvas and the PNG writer, declared apart from crush itself so
// that its tests can reach them. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "imagequant/Result.h"
#include "thumbnail/draw/canvas.h"
#include "thumbnail/encode/palettePng.h"

namespace thumbnail {

// The canvas as the quantizer's RGBA bytes: its stored premultiplied bytes, width x height x 4 of
// them (fewer when the canvas holds fewer). A view into the canvas, valid while it lives.
std::span<const uint8_t> imageToRgba32(const Canvas& canvas);

// The indices laid out as a width x height picture with the palette; indices beyond the picture
// are ignored and missing ones stay 0.
PalettedImage rgb8PaletteToImage(int64_t width, int64_t height, std::span<const uint8_t> indices,
                                 imagequant::Palette palette);

}  // namespace thumbnail
