#include "imagequant/Result.h"

#include <libimagequant.h>

#include <algorithm>
#include <utility>

#include "imagequant/Image.h"
#include "imagequant/imagequant.h"

namespace imagequant {

namespace {

// What the library answers for a result object it does not recognise.
constexpr double kNoFigure = -1;

}  // namespace

Result::Result(liq_result* p, std::shared_ptr<ImageRecord> im) : p_(p), im_(std::move(im)) {}

Result::Result(Result&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)), im_(std::move(other.im_)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    Release();
    p_ = std::exchange(other.p_, nullptr);
    im_ = std::move(other.im_);
  }
  return *this;
}

Result::~Result() { Release(); }

void Result::Release() {
  if (p_ == nullptr) return;
  liq_result_destroy(std::exchange(p_, nullptr));
}

base::Result<std::vector<uint8_t>> Result::WriteRemappedImage() {
  if (im_ == nullptr) return base::Fail(ErrInvalidPointer);
  if (im_->released) return base::Fail(ErrUseAfterFree);
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  // The library writes the indices straight into the array that is returned.
  std::vector<uint8_t> indices(static_cast<size_t>(im_->w) * static_cast<size_t>(im_->h));
  liq_error status = liq_write_remapped_image(p_, im_->p, indices.data(), indices.size());
  if (status != LIQ_OK) return std::unexpected(translateError(status).error());
  return indices;
}

Palette Result::GetPalette() {
  if (p_ == nullptr) return {};
  const liq_palette* palette = liq_get_palette(p_);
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
  return p_ == nullptr ? kNoFigure : liq_get_quantization_error(p_);
}

double Result::GetRemappingError() const {
  return p_ == nullptr ? kNoFigure : liq_get_remapping_error(p_);
}

double Result::GetQuantizationQuality() const {
  return p_ == nullptr ? kNoFigure : static_cast<double>(liq_get_quantization_quality(p_));
}

double Result::GetRemappingQuality() const {
  return p_ == nullptr ? kNoFigure : static_cast<double>(liq_get_remapping_quality(p_));
}

base::Status Result::SetDitheringLevel(float level) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_dithering_level(p_, level));
}

base::Status Result::SetOutputGamma(double gamma) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_output_gamma(p_, gamma));
}

double Result::GetOutputGamma() const {
  return p_ == nullptr ? kNoFigure : liq_get_output_gamma(p_);
}

int64_t Result::GetImageWidth() const { return im_ ? im_->w : 0; }
int64_t Result::GetImageHeight() const { return im_ ? im_->h : 0; }

}  // namespace imagequant
