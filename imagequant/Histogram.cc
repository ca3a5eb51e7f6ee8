#include "imagequant/Histogram.h"

#include <libimagequant.h>

#include <utility>

#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "imagequant/imagequant.h"

namespace imagequant {

Histogram::Histogram(Histogram&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}

Histogram& Histogram::operator=(Histogram&& other) noexcept {
  if (this != &other) {
    Release();
    p_ = std::exchange(other.p_, nullptr);
  }
  return *this;
}

Histogram::~Histogram() { Release(); }

void Histogram::Release() {
  if (p_ == nullptr) return;
  liq_histogram_destroy(std::exchange(p_, nullptr));
}

// The library answers a null object with 105; a null never reaches it, so the answer is given here.
base::Status Histogram::AddImage(const Attributes& attributes, const Image& image) {
  if (p_ == nullptr || attributes.p() == nullptr || image.p() == nullptr) {
    return base::Fail(ErrInvalidPointer);
  }
  return translateError(liq_histogram_add_image(p_, attributes.p(), image.p()));
}

base::Result<Result> Histogram::Quantize(const Attributes& attributes) {
  if (p_ == nullptr || attributes.p() == nullptr) return base::Fail(ErrInvalidPointer);
  Result result(nullptr, nullptr);
  liq_error status = liq_histogram_quantize(p_, attributes.p(), &result.p_);
  if (status != LIQ_OK) return std::unexpected(translateError(status).error());
  return result;
}

}  // namespace imagequant
