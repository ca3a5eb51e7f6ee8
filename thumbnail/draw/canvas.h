// SPDX-License-Identifier: GPL-3.0-or-later
// The canvas a still picture is drawn on: width x height pixels of 8-bit RGBA with premultiplied
// alpha, rows of width x 4 bytes from the top-left corner, transparent black where nothing was
// drawn. Owned by one render at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace thumbnail {

struct Canvas {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes: r, g, b, a per pixel
};

}  // namespace thumbnail
