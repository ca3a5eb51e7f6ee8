// SPDX-License-Identifier: GPL-3.0-or-later
// Result: the handle over a quantization outcome (liq_result), its palette and the remapping of its
// picture into palette indices. A result and its image are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "imagequant/handle.h"

struct liq_result;

namespace imagequant {

struct ImageRecord;

// A palette colour as the library gives it; the system reads the channels as premultiplied.
struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

using Palette = std::vector<Color>;

template <>
void Destroy<liq_result>::operator()(liq_result* object) const;

class Result {
 public:
  Result(Result&& other) noexcept = default;
  Result& operator=(Result&& other) noexcept = default;
  // Releases the library result unless Release already did.
  ~Result() = default;

  // The library object; null once released or moved from. A null result never reaches the
  // library: settings answer ErrInvalidPointer, figures -1 and the palette is empty.
  liq_result* p() const { return p_.get(); }

  // One palette index per pixel of the quantized image, w x h bytes row by row from the top.
  // ErrUseAfterFree when that image has been released; ErrInvalidPointer for a result that has no
  // image (made from a histogram).
  base::Result<std::vector<uint8_t>> WriteRemappedImage();

  // A copy of the palette (at most 256 colours), valid after the result is released. Ask for it
  // after WriteRemappedImage: remapping may adjust the palette.
  Palette GetPalette();

  double GetQuantizationError() const;    // -1 when the library has no figure
  double GetRemappingError() const;       // -1 when the library has no figure
  double GetQuantizationQuality() const;  // 0 to 100, -1 when the library has no figure
  double GetRemappingQuality() const;     // 0 to 100, -1 when the library has no figure

  base::Status SetDitheringLevel(float level);
  base::Status SetOutputGamma(double gamma);
  double GetOutputGamma() const;

  // The size given to NewImage, readable even after the image's Release; 0 without an image.
  int64_t GetImageWidth() const;
  int64_t GetImageHeight() const;

  // Destroys the library result and clears p; a second Release does nothing.
  void Release() { p_.reset(); }

 private:
  friend class Image;
  friend class Histogram;
  Result(liq_result* p, std::shared_ptr<ImageRecord> im);

  // Shared with the image handle so that its released flag stays readable; null for a result made
  // from a histogram. The result never destroys the library image.
  std::shared_ptr<ImageRecord> im_;
  Owned<liq_result> p_;  // declared last, so destroyed first
};

}  // namespace imagequant
