// SPDX-License-Identifier: GPL-3.0-or-later
// 8-bit colour channels between straight and premultiplied alpha: the canvas holds premultiplied
// colour, colour profiles and PNG palettes want it straight. Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>

namespace thumbnail {

// A straight channel multiplied by its alpha, through 16 bits: (c * 257 * a / 255) >> 8.
inline uint8_t Premultiply(uint8_t channel, uint8_t alpha) {
  return static_cast<uint8_t>((uint32_t{channel} * 0x101 * alpha / 0xff) >> 8);
}

// How a premultiplied channel is divided back: to the nearest of c * 255 / a (as colour profiles
// convert it), or down, as c * 65535 / a shifted right by 8 bits (as PNG palettes are written).
enum class Rounding : uint8_t { kNearest, kDown };

// A premultiplied channel as straight colour: alpha 255 leaves it, alpha 0 makes it 0. A channel
// above its alpha (the quantizer's averaged entries can hold one) saturates at 255 instead of
// wrapping round to a dark colour.
inline uint8_t Unpremultiply(uint8_t channel, uint8_t alpha, Rounding rounding) {
  if (alpha == 255) return channel;
  if (alpha == 0) return 0;
  const uint32_t c = channel;
  const uint32_t straight =
      rounding == Rounding::kNearest ? (c * 255 + alpha / 2u) / alpha : (c * 65535 / alpha) >> 8;
  return static_cast<uint8_t>(std::min<uint32_t>(straight, 255));
}

}  // namespace thumbnail
