// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/draw/blendcolor.h"

namespace thumbnail {

namespace {

Color Average(ColorKind kind, const Color& a, const std::array<uint16_t, 4>& b, int channels) {
  Color out{kind, {0, 0, 0, 0}};
  // Channels past the count keep their initial 0, so a Y'CbCr average has c[3] = 0.
  for (int i = 0; i < channels; ++i) {
    // Truncation adds up over nested calls: 3, 0, 0, 1 give 1 and 0, then 0, though their mean is
    // 1.
    out.c[i] = static_cast<uint16_t>((uint32_t{a.c[i]} + uint32_t{b[i]}) / 2);
  }
  return out;
}

}  // namespace

Color Blend(const Color& a, const Color& b) {
  // Only the first colour's kind picks the case, so swapping the arguments can change the result.
  switch (a.kind) {
    case ColorKind::kRGBA: {
      if (b.kind == ColorKind::kRGBA) return Average(ColorKind::kRGBA, a, b.c, 4);
      uint8_t stored[4];
      if (!ToCanvas(b, stored)) return a;
      return Average(ColorKind::kRGBA, a, {stored[0], stored[1], stored[2], stored[3]}, 4);
    }
    case ColorKind::kYCbCr:
      if (b.kind != ColorKind::kYCbCr) return a;
      return Average(ColorKind::kYCbCr, a, b.c, 3);
    default:
      return a;
  }
}

}  // namespace thumbnail
