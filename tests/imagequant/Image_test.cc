// SPDX-License-Identifier: GPL-3.0-or-later
// Images and results against the real library: NewImage's refusals and its pixel copy, quantizing
// and remapping, the palette copy, result settings, and the released-image guard.
#include "imagequant/Image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "imagequant/imagequant.h"
#include "tests/imagequant/fixture.h"

namespace imagequant {
namespace {

using NewImageTest = ImagequantTest;
using ImageTest = ImagequantTest;
using ResultTest = ImagequantTest;

// 3 x 2 opaque pixels of four colours, none in a symmetric place, so a swapped row or column shows.
const std::vector<Color> kPixels = {
    {255, 0, 0, 255}, {0, 255, 0, 255},     {0, 0, 255, 255},
    {0, 0, 255, 255}, {255, 255, 255, 255}, {255, 0, 0, 255},
};

// Four bytes per pixel in the order red, green, blue, alpha: the six pixels of kPixels become 24
// bytes, the length that the refusal table starts from.
std::vector<uint8_t> Rgba(const std::vector<Color>& pixels) {
  std::vector<uint8_t> bytes;
  for (const Color& c : pixels) bytes.insert(bytes.end(), {c.r, c.g, c.b, c.a});
  return bytes;
}

// Pixels of many different colours, so that a small palette cannot reach high quality.
std::vector<uint8_t> Noise(int64_t width, int64_t height) {
  std::vector<uint8_t> bytes;
  // A fixed seed gives the same picture on every run, so the quality checks cannot pass or fail by
  // chance.
  uint32_t state = 12345;
  for (int64_t i = 0; i < width * height; ++i) {
    for (int k = 0; k < 3; ++k) {
      // The unsigned product wraps modulo 2^32, which is well defined. The byte is taken from bits
      // 16 to 23 because the lowest bits of such a generator repeat after very few steps.
      state = state * 1103515245 + 12345;
      bytes.push_back(static_cast<uint8_t>(state >> 16));
    }
    bytes.push_back(255);
  }
  return bytes;
}

// The rows depart from a valid call, 24 bytes for 3 x 2 pixels with gamma 0, so that each refusal
// can be traced to what was changed.
struct RefusedCase {
  std::string name;
  // Kept apart from the width and height so that a row can give a buffer that does not fit them.
  size_t bytes;
  int64_t width;
  int64_t height;
  double gamma;
};

TEST_F(NewImageTest, RefusalsAreFreshInvalidArgumentErrors) {
  // Here the full 64-bit size counts, unlike in the settings setters: -2^32+3 has the low bits of
  // 3 and would pass as a valid width if it were narrowed first. In the last row, 4 * (2^31-1)^2
  // bytes exceeds the largest signed 64-bit number, so a plain signed product would overflow.
  const int64_t high = int64_t{1} << 32;
  const std::vector<RefusedCase> table = {
      {"width 0", 24, 0, 2, 0},
      {"height 0", 24, 3, 0, 0},
      {"negative width", 24, -3, 2, 0},
      {"gamma 1.5", 24, 3, 2, 1.5},
      {"negative gamma", 24, 3, 2, -0.5},
      {"pixels one byte short", 23, 3, 2, 0},
      {"no pixels", 0, 3, 2, 0},
      {"width whose low 32 bits differ", 24, -high + 3, 2, 0},
      {"height whose low 32 bits differ", 24, 3, high + 2, 0},
      {"size overflowing 64 bits", 24, INT32_MAX, INT32_MAX, 0},
  };
  // Gives the first row something to differ from. Afterwards each error is compared with the one
  // before: the messages are equal but the errors are not, so callers cannot match this failure
  // with a shared constant.
  base::Error previous("none");
  for (const RefusedCase& row : table) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> rgba(row.bytes, 7);
    base::Result<Image> image = NewImage(attributes_, rgba, row.width, row.height, row.gamma);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message(), "Failed to create image (invalid argument)");
    EXPECT_FALSE(image.error() == previous);
    previous = image.error();
  }
}

TEST_F(NewImageTest, RefusesReleasedAttributes) {
  // The pixels, size and gamma below are valid, so the released settings alone cause the refusal.
  // It has the general message of NewImage, not ErrInvalidPointer as in Quantize.
  attributes_.Release();
  std::vector<uint8_t> rgba = Rgba(kPixels);
  base::Result<Image> image = NewImage(attributes_, rgba, 3, 2, 0);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(), "Failed to create image (invalid argument)");
}

TEST_F(NewImageTest, KeepsItsOwnCopyOfThePixels) {
  // Held on the heap so that the test can free the bytes while the image is still in use.
  auto rgba = std::make_unique<std::vector<uint8_t>>(Rgba(kPixels));
  Image image = MakeImage(*rgba, 3, 2);
  EXPECT_EQ(image.w(), 3);
  EXPECT_EQ(image.h(), 2);
  EXPECT_FALSE(image.released());
  rgba.reset();  // the address checker reports any later read of the caller's bytes
  // Must follow the reset, since quantizing and remapping are what read the pixels. The four
  // colours fit easily in the default limit of 256, so exact colours can be expected back.
  Result result = Quantize(image);
  base::Result<std::vector<uint8_t>> indices = result.WriteRemappedImage();
  ASSERT_TRUE(indices.has_value());
  Palette palette = result.GetPalette();
  ASSERT_EQ(indices->size(), 6u);
  for (size_t i = 0; i < indices->size(); ++i) {
    // Checked before the index is used, as a value past the palette would read out of bounds.
    ASSERT_LT((*indices)[i], palette.size());
    // Compares colours and not indices, because the order of the palette entries is not fixed.
    EXPECT_EQ(palette[(*indices)[i]], kPixels[i]) << "pixel " << i;
  }
}

TEST_F(ResultTest, PaletteIsACopyThatOutlivesTheResult) {
  ASSERT_TRUE(attributes_.SetMaxColors(8).has_value());
  Image image = MakeImage(Noise(16, 16), 16, 16);
  Result result = Quantize(image);
  ASSERT_TRUE(result.WriteRemappedImage().has_value());
  Palette palette = result.GetPalette();
  EXPECT_GE(palette.size(), 1u);
  EXPECT_LE(palette.size(), 8u);
  // Taken before the release, so the later comparison shows that releasing the result left the
  // caller's palette unchanged.
  Palette kept = palette;
  result.Release();
  EXPECT_EQ(result.p(), nullptr);
  EXPECT_EQ(palette, kept);
  // A released result gives an empty palette where WriteRemappedImage gives an error.
  EXPECT_TRUE(result.GetPalette().empty());
  result.Release();  // a second release does nothing
  base::Result<std::vector<uint8_t>> indices = result.WriteRemappedImage();
  ASSERT_FALSE(indices.has_value());
  EXPECT_TRUE(indices.error() == ErrInvalidPointer);
}

TEST_F(ResultTest, ReleasedImageIsUseAfterFreeButKeepsItsSize) {
  Image image = MakeImage(Rgba(kPixels), 3, 2);
  Result result = Quantize(image);
  image.Release();
  EXPECT_TRUE(image.released());
  EXPECT_EQ(image.p(), nullptr);
  EXPECT_EQ(image.w(), 3);
  image.Release();  // a second release does nothing
  // The result is still live and only its picture is gone, hence ErrUseAfterFree; a released
  // result gives ErrInvalidPointer instead.
  base::Result<std::vector<uint8_t>> indices = result.WriteRemappedImage();
  ASSERT_FALSE(indices.has_value());
  EXPECT_TRUE(indices.error() == ErrUseAfterFree);
  EXPECT_EQ(result.GetImageWidth(), 3);
  EXPECT_EQ(result.GetImageHeight(), 2);
  base::Result<Result> again = image.Quantize(attributes_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error() == ErrUseAfterFree);
}

TEST_F(ResultTest, ResultOutlivesTheImageHandleItself) {
  // Empty at first, so that the result can be made inside the block and still be there after the
  // image is destroyed.
  std::optional<Result> result;
  {
    Image image = MakeImage(Rgba(kPixels), 3, 2);
    result.emplace(Quantize(image));
  }  // the image handle's destructor releases the library image
  // In the test above the released handle still existed and could be asked; here it is destroyed,
  // so the result has to learn of the release without touching it.
  EXPECT_TRUE(result->WriteRemappedImage().error() == ErrUseAfterFree);
  EXPECT_EQ(result->GetImageWidth(), 3);
}

TEST_F(ImageTest, QuantizeFailureIsTranslatedAndLeavesNothingBehind) {
  // Two colours cannot reproduce 1024 noisy pixels, and a minimum quality of 100 allows no visible
  // loss, so quantizing has to fail.
  ASSERT_TRUE(attributes_.SetMaxColors(2).has_value());
  ASSERT_TRUE(attributes_.SetQuality(100, 100).has_value());
  Image image = MakeImage(Noise(32, 32), 32, 32);
  base::Result<Result> result = image.Quantize(attributes_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == ErrQualityTooLow);
}

TEST_F(ImageTest, QuantizeWithReleasedAttributesIsInvalidPointer) {
  Image image = MakeImage(Rgba(kPixels), 3, 2);
  // Released only after the image is made, because NewImage refuses released settings and the test
  // would never reach Quantize.
  attributes_.Release();
  base::Result<Result> result = image.Quantize(attributes_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == ErrInvalidPointer);
}

TEST_F(ImageTest, MovesKeepOneOwner) {
  Image first = MakeImage(Rgba(kPixels), 3, 2);
  Image second = MakeImage(Rgba(kPixels), 3, 2);
  Image moved = std::move(first);
  EXPECT_TRUE(first.released());
  EXPECT_EQ(first.p(), nullptr);
  // A moved-from image loses its size as well, whereas a released one keeps it.
  EXPECT_EQ(first.w(), 0);
  EXPECT_TRUE(first.Quantize(attributes_).error() == ErrUseAfterFree);
  moved =
      std::move(second);  // releases the image it held; the checkers see any leak or double free
  EXPECT_FALSE(moved.released());
  Result result = Quantize(moved);
  Result other = std::move(result);
  EXPECT_EQ(result.p(), nullptr);
  // The picture now belongs to the handle it was moved to, and the result, itself moved, still
  // finds it there.
  EXPECT_TRUE(other.WriteRemappedImage().has_value());
}

TEST_F(ResultTest, FiguresAndSettings) {
  Image image = MakeImage(Noise(16, 16), 16, 16);
  Result result = Quantize(image);
  EXPECT_GE(result.GetQuantizationError(), 0);
  EXPECT_GE(result.GetQuantizationQuality(), 0);
  EXPECT_LE(result.GetQuantizationQuality(), 100);
  // -1 stands for no figure yet, which keeps it apart from a real error or quality of 0.
  EXPECT_EQ(result.GetRemappingError(), -1);  // no remapping yet
  EXPECT_EQ(result.GetRemappingQuality(), -1);

  struct GammaCase {
    double gamma;
    bool accepted;
  };
  // Both ends are excluded: 0 and 1 are refused. NewImage differs, as it accepts a gamma of 0. The
  // accepted rows come last, so 0.99 is the value left for the getter.
  for (GammaCase row : {GammaCase{0, false}, GammaCase{1, false}, GammaCase{-0.5, false},
                        GammaCase{0.5, true}, GammaCase{0.99, true}}) {
    base::Status status = result.SetOutputGamma(row.gamma);
    EXPECT_EQ(status.has_value(), row.accepted) << row.gamma;
    if (!status) {
      EXPECT_TRUE(status.error() == ErrValueOutOfRange) << row.gamma;
    }
  }
  EXPECT_DOUBLE_EQ(result.GetOutputGamma(), 0.99);

  struct DitherCase {
    float level;
    bool accepted;
  };
  // Here both ends belong to the range: 0 and 1 are accepted, and values just beyond them are
  // refused.
  for (DitherCase row : {DitherCase{-0.1f, false}, DitherCase{1.1f, false}, DitherCase{0, true},
                         DitherCase{1, true}}) {
    base::Status status = result.SetDitheringLevel(row.level);
    EXPECT_EQ(status.has_value(), row.accepted) << row.level;
    if (!status) {
      EXPECT_TRUE(status.error() == ErrValueOutOfRange) << row.level;
    }
  }

  // Remapping fills in the two figures that were -1 above, so they are read again only after it.
  ASSERT_TRUE(result.WriteRemappedImage().has_value());
  EXPECT_GE(result.GetRemappingError(), 0);
  EXPECT_GE(result.GetRemappingQuality(), 0);

  result.Release();
  EXPECT_EQ(result.GetQuantizationError(), -1);
  EXPECT_EQ(result.GetOutputGamma(), -1);
  // 0.5 was accepted while the result was live, so this error comes from the release and not from
  // the range.
  EXPECT_TRUE(result.SetOutputGamma(0.5).error() == ErrInvalidPointer);
  EXPECT_TRUE(result.SetDitheringLevel(0.5f).error() == ErrInvalidPointer);
}

}  // namespace
}  // namespace imagequant
