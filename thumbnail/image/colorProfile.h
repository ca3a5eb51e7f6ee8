// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion of drawn pixels from a picture's colour profile to sRGB with Little CMS, so that tiles
// show the colours a browser shows for the full picture: an embedded ICC profile, or the one that
// a PNG's gAMA and cHRM chunks describe. A transform belongs to one render; distinct transforms
// may be used on distinct threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "thumbnail/image/image.h"

namespace thumbnail {

// What a PNG's gAMA and cHRM chunks say of its colours. Browsers honour them when the file has
// neither an sRGB nor an iCCP chunk.
struct PngColorChunks {
  bool has_gamma = false;
  double gamma = 0;  // gAMA: the exponent the samples were encoded with, 1/2.2 in most files
  bool has_chromaticities = false;
  double white[2] = {}, red[2] = {}, green[2] = {}, blue[2] = {};  // cHRM: CIE x and y
};

// An ICC profile for SrgbTransform::For with the chunks' white point and primaries (sRGB's when
// there is no cHRM) and the curve of their gamma (sRGB's when there is no gAMA); only the gamma
// counts for a grey picture. Empty when the chunks describe sRGB as most files write it (a gamma
// of 1/2.2 or none, sRGB's chromaticities or none), so that those pictures keep their bytes, and
// when the values describe no colour space.
std::vector<uint8_t> ProfileOfPngChunks(const PngColorChunks& chunks, bool gray);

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
  std::unique_ptr<uint8_t[]> gray_levels_;  // grey input: the sRGB colour of each of its levels
};

}  // namespace thumbnail
