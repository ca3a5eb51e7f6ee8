// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagequant/Image.h"

#include <libimagequant.h>

#include <cstring>
#include <utility>

#include "imagequant/imagequant.h"

namespace imagequant {

namespace {

// True when rgba holds width x height pixels of four bytes.
bool CoversPicture(std::span<const uint8_t> rgba, int64_t width, int64_t height) {
  uint64_t pixels = rgba.size() / 4;
  return pixels / static_cast<uint64_t>(height) >= static_cast<uint64_t>(width);
}

// Sizes that do not survive narrowing would let the library's picture differ from the handle's
// w and h; sizes of one or more must be backed by the pixel bytes the library is going to read.
bool SizesUsable(std::span<const uint8_t> rgba, int64_t width, int64_t height) {
  if (ToLibraryInt(width) != width || ToLibraryInt(height) != height) return false;
  if (width < 1 || height < 1) return true;  // the library refuses these itself
  return CoversPicture(rgba, width, height);
}

}  // namespace

base::Result<Image> NewImage(const Attributes& attributes, std::span<const uint8_t> rgba,
                             int64_t width, int64_t height, double gamma) {
  if (attributes.p() == nullptr || !SizesUsable(rgba, width, height)) {
    return base::Fail("Failed to create image (invalid argument)");
  }
  // new[] gives a valid pointer even for no bytes; the library never takes a null one.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[rgba.size()]);
  if (!rgba.empty()) std::memcpy(copy.get(), rgba.data(), rgba.size());
  liq_image* p = liq_image_create_rgba(attributes.p(), copy.get(), ToLibraryInt(width),
                                       ToLibraryInt(height), gamma);
  if (p == nullptr) return base::Fail("Failed to create image (invalid argument)");
  auto record = std::make_shared<ImageRecord>();
  record->p = p;
  record->w = width;
  record->h = height;
  record->pixels = std::move(copy);
  return Image(std::move(record));
}

void ReleaseRecord::operator()(ImageRecord* record) const {
  if (record->released) return;
  liq_image_destroy(std::exchange(record->p, nullptr));
  record->pixels.reset();
  record->released = true;
}

Image::Image(std::shared_ptr<ImageRecord> record) {
  ImageRecord* held = record.get();
  record_ = {held, ReleaseRecord{std::move(record)}};
}

liq_image* Image::p() const { return record_ ? record_->p : nullptr; }
int64_t Image::w() const { return record_ ? record_->w : 0; }
int64_t Image::h() const { return record_ ? record_->h : 0; }
bool Image::released() const { return !record_ || record_->released; }

base::Result<Result> Image::Quantize(const Attributes& attributes) {
  if (released()) return base::Fail(ErrUseAfterFree);
  if (attributes.p() == nullptr) return base::Fail(ErrInvalidPointer);
  liq_result* quantized = nullptr;
  liq_error status = liq_image_quantize(record_->p, attributes.p(), &quantized);
  Result result(quantized, record_.get_deleter().shared);
  if (status != LIQ_OK) return base::Fail(translateError(status).error());
  return result;
}

// The record stays, so that the size and the released flag remain readable.
void Image::Release() {
  if (record_) record_.get_deleter()(record_.get());
}

}  // namespace imagequant
