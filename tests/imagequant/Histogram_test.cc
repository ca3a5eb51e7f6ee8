// SPDX-License-Identifier: GPL-3.0-or-later
// Histograms against the real library: pooling two pictures into one palette, a handle holding a
// null pointer, and a result that outlives its histogram.
#include "imagequant/Histogram.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "imagequant/imagequant.h"
#include "tests/imagequant/fixture.h"

namespace imagequant {
namespace {

using HistogramTest = ImagequantTest;

// A gradient of width x height pixels whose colours start at the given red.
std::vector<uint8_t> Gradient(int64_t width, int64_t height, uint8_t red) {
  std::vector<uint8_t> bytes;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      bytes.insert(bytes.end(), {static_cast<uint8_t>(red + x * 8), static_cast<uint8_t>(y * 8),
                                 static_cast<uint8_t>(x * y), 255});
    }
  }
  return bytes;
}

TEST_F(HistogramTest, PoolsTwoPicturesIntoOnePalette) {
  ASSERT_TRUE(attributes_.SetMaxColors(16).has_value());
  Image a = MakeImage(Gradient(16, 16, 0), 16, 16);
  Image b = MakeImage(Gradient(8, 4, 100), 8, 4);

  Histogram histogram = attributes_.CreateHistogram();
  ASSERT_NE(histogram.p(), nullptr);
  EXPECT_TRUE(histogram.AddImage(attributes_, a).has_value());
  EXPECT_TRUE(histogram.AddImage(attributes_, b).has_value());
  base::Result<Result> result = histogram.Quantize(attributes_);
  ASSERT_TRUE(result.has_value());
  histogram.Release();  // the result does not depend on the histogram
  EXPECT_EQ(histogram.p(), nullptr);
  histogram.Release();

  Palette palette = result->GetPalette();
  EXPECT_GE(palette.size(), 1u);
  EXPECT_LE(palette.size(), 16u);
  EXPECT_GE(result->GetQuantizationError(), 0);
  EXPECT_TRUE(result->SetOutputGamma(0.5).has_value());
  EXPECT_TRUE(result->SetDitheringLevel(0.5f).has_value());
  EXPECT_DOUBLE_EQ(result->GetOutputGamma(), 0.5);

  // A result from a histogram has no picture to remap.
  base::Result<std::vector<uint8_t>> indices = result->WriteRemappedImage();
  ASSERT_FALSE(indices.has_value());
  EXPECT_TRUE(indices.error() == ErrInvalidPointer);
  EXPECT_EQ(result->GetImageWidth(), 0);
  EXPECT_EQ(result->GetImageHeight(), 0);
  result->Release();
}

TEST_F(HistogramTest, NullHandleIsInvalidPointer) {
  Image image = MakeImage(Gradient(4, 4, 0), 4, 4);

  Attributes released = Must(NewAttributes());
  released.Release();
  Histogram null = released.CreateHistogram();  // no settings object, so no histogram
  ASSERT_EQ(null.p(), nullptr);
  Histogram emptied = attributes_.CreateHistogram();
  emptied.Release();
  Histogram live = attributes_.CreateHistogram();
  Histogram moved = std::move(live);

  for (Histogram* handle : {&null, &emptied, &live}) {
    base::Status added = handle->AddImage(attributes_, image);
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error() == ErrInvalidPointer);
    base::Result<Result> result = handle->Quantize(attributes_);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error() == ErrInvalidPointer);
  }
  EXPECT_TRUE(moved.AddImage(released, image).error() == ErrInvalidPointer);
  EXPECT_TRUE(moved.Quantize(released).error() == ErrInvalidPointer);
}

TEST_F(HistogramTest, ReleasedImageIsNotPassedOn) {
  Image image = MakeImage(Gradient(4, 4, 0), 4, 4);
  image.Release();
  Histogram histogram = attributes_.CreateHistogram();
  base::Status added = histogram.AddImage(attributes_, image);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error() == ErrInvalidPointer);
}

TEST_F(HistogramTest, EmptyHistogramHasNoBitmap) {
  // The library's answer to quantizing no colours at all is status 103.
  Histogram histogram = attributes_.CreateHistogram();
  base::Result<Result> result = histogram.Quantize(attributes_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == ErrBitmapNotAvailable);
}

}  // namespace
}  // namespace imagequant
