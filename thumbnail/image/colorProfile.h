// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion of drawn pixels from a picture's embedded ICC profile to sRGB with Little CMS, so that
// tiles show the colours a browser shows for the full picture. A transform belongs to one render;
// distinct transforms may be used on distinct threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "thumbnail/image/image.h"

namespace thumbnail {

class SrgbTransform {
 public:
  // The conversion for samples of `layout` described by `profile`, or null when there is nothing
  // to convert: no profile, one that Little CMS refuses or that describes another colour space
  // than the samples', or one that already is sRGB (those pictures keep their bytes).
  static std::unique_ptr<SrgbTransform> For(std::span<const uint8_t> profile, RowLayout layout);

  // Whether the drawn pixels hold the colour's ink amounts (C, M, Y, K) instead of its canvas
  // colour, for Convert to read.
  bool wants_ink() const { return input_ == Input::kCmyk; }

  // Converts `count` drawn canvas pixels in place to premultiplied sRGB, keeping their alpha.
  void Convert(uint8_t* pixels, int64_t count);

 private:
  enum class Input { kRgb, kGray, kCmyk };
  struct TransformDeleter {
    void operator()(void* transform) const;
  };

  SrgbTransform(Input input, void* transform) : input_(input), transform_(transform) {}

  Input input_;
  std::unique_ptr<void, TransformDeleter> transform_;
  std::unique_ptr<uint8_t[]> in_, out_;  // one run of pixels in the profile's and sRGB's layout
  int64_t capacity_ = 0;
};

}  // namespace thumbnail
