// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion of drawn pixels from a picture's embedded ICC profile to sRGB with Little CMS, so that
// tiles show the colours a browser shows for the full picture. A transform belongs to one render;
// distinct transforms may be used on distinct threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "thumbnail/image/image.h"

namespace thumbnail {

struct LcmsAccount;  // what Little CMS holds for one transform (colorProfile.cc)

class SrgbTransform {
 public:
  ~SrgbTransform();

  // The conversion for samples of `layout` described by `profile`, or null when there is nothing
  // to convert: no profile, one that Little CMS refuses or that describes another colour space
  // than the samples', or one that already is sRGB (those pictures keep their bytes). Little CMS
  // may hold no more than BytesFor(profile.size()) for it; a profile whose tables need more is
  // refused with an error rather than allocated.
  static base::Result<std::unique_ptr<SrgbTransform>> For(std::span<const uint8_t> profile,
                                                          RowLayout layout);

  // What Little CMS may hold for the conversion of a profile of `profile_bytes`: its copy of the
  // profile, the tables it reads from it (8-bit tables widen to 16 bits) and the transform's own.
  static uint64_t BytesFor(uint64_t profile_bytes);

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
  struct ContextDeleter {
    void operator()(void* context) const;
  };

  SrgbTransform(Input input, std::unique_ptr<LcmsAccount> account,
                std::unique_ptr<void, ContextDeleter> context, void* transform);

  Input input_;
  // Little CMS allocates through the context, which counts against the account; the transform
  // goes first.
  std::unique_ptr<LcmsAccount> account_;
  std::unique_ptr<void, ContextDeleter> context_;
  std::unique_ptr<void, TransformDeleter> transform_;
  std::unique_ptr<uint8_t[]> in_, out_;  // one run of pixels in the profile's and sRGB's layout
  int64_t capacity_ = 0;
};

}  // namespace thumbnail
