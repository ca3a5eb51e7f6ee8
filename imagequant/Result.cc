// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagequant/Result.h"

#include <libimagequant.h>

#include <algorithm>
#include <utility>

#include "imagequant/Image.h"
#include "imagequant/imagequant.h"

namespace imagequant {

// Hands out what a quantization produced: palette indices, the palette, figures and settings. The
// result owns its library object but only shares the picture's record, so remapping and the size
// getters depend on that record while everything else needs just the library object. Null objects
// are answered here or in the shared helpers.
template <>
void Destroy<liq_result>::operator()(liq_result* object) const {
  liq_result_destroy(object);
}

// p may be null, since Image::Quantize wraps the pointer before checking the status.
Result::Result(liq_result* p, std::shared_ptr<ImageRecord> im) : im_(std::move(im)), p_(p) {}

base::Result<std::vector<uint8_t>> Result::WriteRemappedImage() {
  if (im_ == nullptr) return base::Fail(ErrInvalidPointer);
  // Image::Release nulls the record's library image, so this check must precede the remapping
  // call.
  if (im_->released) return base::Fail(ErrUseAfterFree);
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  // The library writes the indices straight into the array that is returned.
  std::vector<uint8_t> indices(static_cast<size_t>(im_->w) * static_cast<size_t>(im_->h));
  // The size passed is the buffer's capacity: a 3 x 2 picture gives 6 bytes.
  liq_error status = liq_write_remapped_image(p(), im_->p, indices.data(), indices.size());
  if (status != LIQ_OK) return base::Fail(translateError(status).error());
  return indices;
}

Palette Result::GetPalette() {
  if (p_ == nullptr) return {};
  const liq_palette* palette = liq_get_palette(p());
  if (palette == nullptr) return {};
  // The record holds 256 entries; a larger count is never read past them.
  size_t count = std::min<size_t>(palette->count, std::size(palette->entries));
  Palette colors(count);
  for (size_t i = 0; i < count; ++i) {
    const liq_color& entry = palette->entries[i];
    colors[i] = Color{entry.r, entry.g, entry.b, entry.a};
  }
  return colors;
}

double Result::GetQuantizationError() const {
  return ReadFigure<double>(p(), liq_get_quantization_error);
}

double Result::GetRemappingError() const {
  return ReadFigure<double>(p(), liq_get_remapping_error);
}

double Result::GetQuantizationQuality() const {
  return ReadFigure<double>(p(), liq_get_quantization_quality);
}

double Result::GetRemappingQuality() const {
  return ReadFigure<double>(p(), liq_get_remapping_quality);
}

base::Status Result::SetDitheringLevel(float level) {
  // The library accepts 0 to 1; a level of 1.5 answers ErrValueOutOfRange.
  return ApplySetting(p(), liq_set_dithering_level, level);
}

base::Status Result::SetOutputGamma(double gamma) {
  return ApplySetting(p(), liq_set_output_gamma, gamma);
}

double Result::GetOutputGamma() const { return ReadFigure<double>(p(), liq_get_output_gamma); }

// Still answers after this result's own Release, which leaves im_ in place.
int64_t Result::GetImageWidth() const { return im_ ? im_->w : 0; }
int64_t Result::GetImageHeight() const { return im_ ? im_->h : 0; }

}  // namespace imagequant
