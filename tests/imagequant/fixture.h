// SPDX-License-Identifier: GPL-3.0-or-later
// The common ground of the binding's tests: settings at the library defaults, pictures made with
// them and their quantization. A refusal where the test expects none fails that test by exception.
// Each test owns its fixture; nothing is shared between threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "imagequant/Result.h"

namespace imagequant {

// The value of a result the test needs; its error ends the test.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

class ImagequantTest : public ::testing::Test {
 protected:
  // A picture of width x height pixels (four bytes each) at the library's default gamma.
  Image MakeImage(std::span<const uint8_t> rgba, int64_t width, int64_t height) {
    return Must(NewImage(attributes_, rgba, width, height, 0));
  }

  // The picture quantized with the test's settings.
  Result Quantize(Image& image) { return Must(image.Quantize(attributes_)); }

  Attributes attributes_ = Must(NewAttributes());
};

}  // namespace imagequant
