// SPDX-License-Identifier: GPL-3.0-or-later
// Writing an indexed picture as a PNG in memory with libpng, the last step of crush. Stateless;
// each call owns its libpng objects, so calls may run on many threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "imagequant/Result.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// An indexed picture: one palette index per pixel in rows of `width` bytes from the top, and the
// palette whose colours are premultiplied.
struct PalettedImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> indices;
  imagequant::Palette palette;
};

// The picture as a PNG of colour type 3, depth 8, at deflate level 9, with straight colours in
// PLTE and the alphas in tRNS; errors are libpng's own messages.
base::Result<Bytes> EncodePalettedPng(const PalettedImage& image);

}  // namespace thumbnail
