// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagequant/Histogram.h"

#include <libimagequant.h>

#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "imagequant/imagequant.h"

namespace imagequant {

template <>
void Destroy<liq_histogram>::operator()(liq_histogram* object) const {
  liq_histogram_destroy(object);
}

// The library answers a null object with 105; a null never reaches it, so the answer is given here.
base::Status Histogram::AddImage(const Attributes& attributes, const Image& image) {
  if (p_ == nullptr || attributes.p() == nullptr || image.p() == nullptr) {
    return base::Fail(ErrInvalidPointer);
  }
  return translateError(liq_histogram_add_image(p(), attributes.p(), image.p()));
}

base::Result<Result> Histogram::Quantize(const Attributes& attributes) {
  if (p_ == nullptr || attributes.p() == nullptr) return base::Fail(ErrInvalidPointer);
  liq_result* quantized = nullptr;
  liq_error status = liq_histogram_quantize(p(), attributes.p(), &quantized);
  Result result(quantized, nullptr);
  if (status != LIQ_OK) return base::Fail(translateError(status).error());
  return result;
}

}  // namespace imagequant
