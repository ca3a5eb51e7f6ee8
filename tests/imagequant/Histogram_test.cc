// Histograms against the real library: pooling two pictures into one palette, a handle holding a
// null pointer, and a result that outlives its histogram.
#include "imagequant/Histogram.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "imagequant/imagequant.h"

namespace imagequant {
namespace {

Attributes MakeAttributes() {
  base::Result<Attributes> attributes = NewAttributes();
  EXPECT_TRUE(attributes.has_value());
  return std::move(*attributes);
}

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

TEST(HistogramTest, PoolsTwoPicturesIntoOnePalette) {
  Attributes attributes = MakeAttributes();
  ASSERT_TRUE(attributes.SetMaxColors(16).has_value());
  std::vector<uint8_t> first = Gradient(16, 16, 0);
  std::vector<uint8_t> second = Gradient(8, 4, 100);
  base::Result<Image> a = NewImage(attributes, first, 16, 16, 0);
  base::Result<Image> b = NewImage(attributes, second, 8, 4, 0);
  ASSERT_TRUE(a.has_value() && b.has_value());

  Histogram histogram = attributes.CreateHistogram();
  ASSERT_NE(histogram.p(), nullptr);
  EXPECT_TRUE(histogram.AddImage(attributes, *a).has_value());
  EXPECT_TRUE(histogram.AddImage(attributes, *b).has_value());
  base::Result<Result> result = histogram.Quantize(attributes);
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

TEST(HistogramTest, NullHandleIsInvalidPointer) {
  Attributes attributes = MakeAttributes();
  std::vector<uint8_t> pixels = Gradient(4, 4, 0);
  base::Result<Image> image = NewImage(attributes, pixels, 4, 4, 0);
  ASSERT_TRUE(image.has_value());

  Attributes released = MakeAttributes();
  released.Release();
  Histogram null = released.CreateHistogram();  // no settings object, so no histogram
  ASSERT_EQ(null.p(), nullptr);
  Histogram emptied = attributes.CreateHistogram();
  emptied.Release();
  Histogram live = attributes.CreateHistogram();
  Histogram moved = std::move(live);

  for (Histogram* handle : {&null, &emptied, &live}) {
    base::Status added = handle->AddImage(attributes, *image);
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error() == ErrInvalidPointer);
    base::Result<Result> result = handle->Quantize(attributes);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error() == ErrInvalidPointer);
  }
  EXPECT_TRUE(moved.AddImage(released, *image).error() == ErrInvalidPointer);
  EXPECT_TRUE(moved.Quantize(released).error() == ErrInvalidPointer);
}

TEST(HistogramTest, ReleasedImageIsNotPassedOn) {
  Attributes attributes = MakeAttributes();
  std::vector<uint8_t> pixels = Gradient(4, 4, 0);
  base::Result<Image> image = NewImage(attributes, pixels, 4, 4, 0);
  ASSERT_TRUE(image.has_value());
  image->Release();
  Histogram histogram = attributes.CreateHistogram();
  base::Status added = histogram.AddImage(attributes, *image);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error() == ErrInvalidPointer);
}

TEST(HistogramTest, EmptyHistogramHasNoBitmap) {
  // The library's answer to quantizing no colours at all is status 103.
  Attributes attributes = MakeAttributes();
  Histogram histogram = attributes.CreateHistogram();
  base::Result<Result> result = histogram.Quantize(attributes);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == ErrBitmapNotAvailable);
}

}  // namespace
}  // namespace imagequant
