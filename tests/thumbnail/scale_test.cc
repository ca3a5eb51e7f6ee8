// SPDX-License-Identifier: GPL-3.0-or-later
// Fitting, centring and sampling of still pictures (DrawCanvas) and the encoding step of
// RenderScaledImage, checked on the pixels that come out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/draw/drawCanvas.h"
#include "thumbnail/stillRender.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::Decode;
using thumbtest::Format;
using thumbtest::MemoryPicture;

// Rows follow one another without padding, four bytes to a pixel, so (x, y) starts at byte (y *
// width + x) * 4. Nothing checks the range: callers must pass coordinates inside the canvas.
std::array<uint8_t, 4> PixelAt(const Canvas& canvas, int64_t x, int64_t y) {
  const uint8_t* p = canvas.pixels.data() + (y * canvas.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Truecolour source whose every pixel names its position.
std::array<uint8_t, 4> PatternColour(int64_t x, int64_t y) {
  // Red and green hold the low eight bits of x and y; blue holds bits 8 to 11 of x in its low half
  // and those of y in its high half. (300, 5) gives {44, 5, 1, 255}. Colours stay distinct for
  // coordinates below 4096, more than the widest source here needs.
  return {static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y & 0xff),
          static_cast<uint8_t>(((x >> 8) & 0x0f) | ((y >> 8) << 4)), 255};
}

// Only three of the four bytes from PatternColour go into a row, because the PNG is RGB without
// alpha. The 255 in PatternColour is what such an opaque pixel must show once drawn.
Bytes PatternPng(int width, int height) {
  thumbtest::PngRecipe s{.width = width, .height = height, .colorType = PNG_COLOR_TYPE_RGB};
  s.fill = [width](int y, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
      auto c = PatternColour(x, y);
      std::memcpy(out + x * 3, c.data(), 3);
    }
  };
  return thumbtest::MakePng(s);
}

// outW by outH is the drawn part of the box, offX and offY are its left and top margins, and stepX
// and stepY are the source pixels passed over for one canvas pixel.
struct FitCase {
  std::string name;
  int64_t boxW, boxH;
  int srcW, srcH;
  int64_t outW, outH, offX, offY;
  double stepX, stepY;
};

TEST(DrawCanvas, FitsCentresAndSamplesNearest) {
  // In "wide" the width limits: 400 / 100 is 4, so 300 rows become 75, and the 25 left over split
  // into 12 above and 13 below. In "wide_box_wide_source" 400 / 3 is cut to 133 columns, and the
  // step is then taken from that whole number, 400 / 133 rather than 3. "too_thin" comes to no
  // rows at all, which leaves a blank canvas and is no error.
  const FitCase cases[] = {
      {"wide", 100, 100, 400, 300, 100, 75, 0, 12, 4.0, 4.0},
      {"tall", 100, 100, 300, 400, 75, 100, 12, 0, 4.0, 4.0},
      {"enlarged", 100, 100, 50, 50, 100, 100, 0, 0, 0.5, 0.5},
      // Boxes that are not square: the side that limits the picture fills the box.
      {"wide_box_wide_source", 200, 100, 400, 300, 133, 100, 33, 0, 400.0 / 133, 3.0},
      {"wide_box_tall_source", 200, 100, 300, 400, 75, 100, 62, 0, 4.0, 4.0},
      {"wide_box_wider_source", 200, 100, 500, 200, 200, 80, 0, 10, 2.5, 2.5},
      {"tall_box_wide_source", 100, 200, 400, 300, 100, 75, 0, 62, 4.0, 4.0},
      {"portrait_in_wide_box", 300, 100, 30, 40, 75, 100, 112, 0, 0.4, 0.4},
      {"exact_fit", 160, 90, 640, 360, 160, 90, 0, 0, 4.0, 4.0},
      {"uneven_steps", 100, 100, 333, 250, 100, 75, 0, 12, 3.33, 250.0 / 75.0},
      {"too_thin", 100, 100, 1000, 1, 100, 0, 0, 50, 10.0, 0},
  };
  for (const FitCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto picture = Decode(Format::kPng, PatternPng(test.srcW, test.srcH));
    ASSERT_TRUE(picture);
    auto canvas = DrawCanvas(test.boxW, test.boxH, ScaleNearest, **picture);
    ASSERT_TRUE(canvas) << canvas.error().message();
    ASSERT_EQ(canvas->width, test.boxW);
    ASSERT_EQ(canvas->height, test.boxH);
    ASSERT_EQ(canvas->pixels.size(), static_cast<size_t>(test.boxW * test.boxH * 4));
    for (int64_t y = 0; y < test.boxH; ++y) {
      for (int64_t x = 0; x < test.boxW; ++x) {
        int64_t c = x - test.offX, r = y - test.offY;
        // Outside the drawn rectangle the canvas must be transparent black, so the margins are
        // checked along with the picture.
        std::array<uint8_t, 4> want = {0, 0, 0, 0};
        if (c >= 0 && c < test.outW && r >= 0 && r < test.outH) {
          // The cast cuts the fraction off: in "uneven_steps" column 99 is 99 * 3.33 = 329.67 and
          // takes source column 329.
          want = PatternColour(static_cast<int64_t>(static_cast<double>(c) * test.stepX),
                               static_cast<int64_t>(static_cast<double>(r) * test.stepY));
        }
        // ASSERT stops at the first wrong pixel, where EXPECT could print ten thousand failures
        // for a single wrong step.
        ASSERT_EQ(PixelAt(*canvas, x, y), want) << "canvas " << x << "," << y;
      }
    }
  }
}

// The step is 0.5, so canvas columns 0 and 1 both cut down to source column 0, and column 2 is the
// first to reach column 1. At the far corner 99 * 0.5 = 49.5 and 98 * 0.5 = 49 both give 49, the
// last source pixel.
TEST(DrawCanvas, EnlargedPixelsFillTwoByTwo) {
  auto picture = Decode(Format::kPng, PatternPng(50, 50));
  ASSERT_TRUE(picture);
  auto canvas = DrawCanvas(100, 100, ScaleNearest, **picture);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(PixelAt(*canvas, 0, 0), PatternColour(0, 0));
  EXPECT_EQ(PixelAt(*canvas, 1, 1), PatternColour(0, 0));
  EXPECT_EQ(PixelAt(*canvas, 2, 1), PatternColour(1, 0));
  EXPECT_EQ(PixelAt(*canvas, 99, 98), PatternColour(49, 49));
}

TEST(DrawCanvas, GifFrameAwayFromTheCornerIsSampledFromTheOrigin) {
  thumbtest::GifRecipe s{
      .screenWidth = 20, .screenHeight = 20, .left = 5, .top = 5, .width = 10, .height = 10};
  s.colors = {{200, 10, 10}, {10, 200, 10}};
  // Column 0 of the frame uses palette entry 0 and the other columns entry 1, which makes the
  // frame's left edge visible in the drawn result.
  s.pixel = [](int x, int) { return static_cast<uint8_t>(x == 0 ? 0 : 1); };
  auto picture = Decode(Format::kGif, thumbtest::MakeGif(s));
  ASSERT_TRUE(picture);
  // Maximum corner (15, 15) in a 15 x 15 box: one source pixel per canvas pixel.
  auto canvas = DrawCanvas(15, 15, ScaleNearest, **picture);
  ASSERT_TRUE(canvas) << canvas.error().message();
  const std::array<uint8_t, 4> first = {200, 10, 10, 255}, second = {10, 200, 10, 255};
  EXPECT_EQ(PixelAt(*canvas, 0, 0), first);   // above and left of the frame
  // The nearest pixel of the frame to (14, 2) has the second colour. Getting the first one shows
  // that a place outside the frame takes palette entry 0 and not the closest edge pixel.
  EXPECT_EQ(PixelAt(*canvas, 14, 2), first);  // above it
  EXPECT_EQ(PixelAt(*canvas, 5, 5), first);   // its own column 0
  EXPECT_EQ(PixelAt(*canvas, 6, 5), second);
  EXPECT_EQ(PixelAt(*canvas, 14, 14), second);
}

// Halves are cut, not rounded. Red: (10 + 21) / 2 = 15, (30 + 41) / 2 = 35, then 25. Blue: (255 +
// 254) / 2 = 254, (0 + 1) / 2 = 0, then 127; its first sum, 509, would be wrong if it wrapped in a
// byte.
TEST(DrawCanvas, Blend4AveragesPremultipliedRgbaInPairs) {
  thumbtest::PngRecipe s{.width = 2, .height = 2, .colorType = PNG_COLOR_TYPE_RGB};
  s.fill = [](int y, uint8_t* out) {
    const uint8_t rows[2][6] = {{10, 1, 255, 21, 2, 254}, {30, 3, 0, 41, 4, 1}};
    std::memcpy(out, rows[y], 6);
  };
  auto picture = Decode(Format::kPng, thumbtest::MakePng(s));
  ASSERT_TRUE(picture);
  auto canvas = DrawCanvas(1, 1, ScaleBlend4, **picture);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(PixelAt(*canvas, 0, 0), (std::array<uint8_t, 4>{25, 2, 127, 255}));
}

TEST(DrawCanvas, Blend4AveragesYCbCrBeforeConverting) {
  // Y 16, 235 / 100, 50; Cr 0, 255 / 128, 128: averaged to Y 100, Cb 128, Cr 127.
  std::vector<uint8_t> samples = {16, 128, 0, 235, 128, 255, 100, 128, 128, 50, 128, 128};
  // The extreme Cr values tell the two orders apart. Converted first, their reds would be clamped
  // to 0 and 255 and the final red would come to 101. Averaged first, Cr is one below the neutral
  // 128, which takes about 1.4 from red and adds about 0.7 to green.
  MemoryPicture picture({0, 0, 2, 2}, RowLayout::kYCbCr8, samples);
  auto canvas = DrawCanvas(1, 1, ScaleBlend4, picture);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(PixelAt(*canvas, 0, 0), (std::array<uint8_t, 4>{98, 101, 100, 255}));
}

TEST(DrawCanvas, Blend4EqualsNearestForKindsThatAreNotAveraged) {
  thumbtest::JpegRecipe grey = thumbtest::GreyJpeg(40, 30);
  // Neighbouring samples differ, so averaging would change the result and show up in the
  // comparison. The sum can pass 255 and wraps in the cast, which does no harm here.
  grey.fill = [](int y, uint8_t* out) {
    for (int x = 0; x < 40; ++x) out[x] = static_cast<uint8_t>(x * 6 + y * 3);
  };
  thumbtest::PngRecipe alpha{.width = 40, .height = 30, .colorType = PNG_COLOR_TYPE_RGB_ALPHA};
  alpha.fill = [](int y, uint8_t* out) {
    for (int x = 0; x < 40; ++x) {
      // Alpha runs from 0 to 39 * 3 + 29 = 146, so no pixel is opaque and the alpha path is used
      // throughout.
      uint8_t v[4] = {static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 8), 7,
                      static_cast<uint8_t>(x * 3 + y)};
      std::memcpy(out + x * 4, v, 4);
    }
  };
  struct Case {
    std::string name;
    Format format;
    Bytes file;
  } cases[] = {{"grey_jpeg", Format::kJpeg, thumbtest::MakeJpeg(grey)},
               {"png_with_alpha", Format::kPng, thumbtest::MakePng(alpha)}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each drawing gets a picture decoded for it alone, so the first cannot influence what the
    // second reads.
    auto forNearest = Decode(test.format, test.file);
    auto forBlend = Decode(test.format, test.file);
    ASSERT_TRUE(forNearest && forBlend);
    auto nearest = DrawCanvas(16, 16, ScaleNearest, **forNearest);
    auto blended = DrawCanvas(16, 16, ScaleBlend4, **forBlend);
    ASSERT_TRUE(nearest && blended);
    EXPECT_EQ(nearest->pixels, blended->pixels);
    // Two blank canvases would be equal as well; this makes sure that something was drawn.
    EXPECT_NE(nearest->pixels, std::vector<uint8_t>(nearest->pixels.size(), 0));
  }
}

// With 1000 rows drawn into 10, one canvas row covers 100 source rows. Nearest asks for row r *
// 100 only; Blend4 also asks for the one half a step further, r * 100 + 50. Equal counts of reads
// and listed rows show that a row is fetched once, not again for each column.
TEST(DrawCanvas, ReadsOnlyTheSampledRows) {
  std::vector<uint8_t> samples(1000 * 1000, 7);
  struct Case {
    ScaleFormat sfmt;
    std::vector<int64_t> rows;
  } cases[] = {
      {ScaleNearest, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}},
      {ScaleBlend4, {0,   50,  100, 150, 200, 250, 300, 350, 400, 450,
                     500, 550, 600, 650, 700, 750, 800, 850, 900, 950}},
  };
  for (const Case& test : cases) {
    MemoryPicture picture({0, 0, 1000, 1000}, RowLayout::kGray8, samples);
    auto canvas = DrawCanvas(10, 10, test.sfmt, picture);
    ASSERT_TRUE(canvas);
    EXPECT_EQ(picture.prepared, test.rows);
    EXPECT_EQ(picture.reads, static_cast<int>(test.rows.size()));
  }
}

// One empty side, or a scale format that is not known, is no error: the canvas comes back at its
// full size, all zero, and the source is not read. Only a picture empty in both directions is
// refused, as the next test has it.
TEST(DrawCanvas, NothingDrawnForUnknownScaleFormatOrEmptySide) {
  std::vector<uint8_t> samples(10 * 10, 200);
  struct Case {
    std::string name;
    Bounds bounds;
    ScaleFormat sfmt;
  } cases[] = {{"scale_format_0", {0, 0, 10, 10}, 0},
               {"zero_wide_source", {0, 0, 0, 10}, ScaleNearest},
               {"zero_high_source", {0, 0, 10, 0}, ScaleBlend4}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MemoryPicture picture(test.bounds, RowLayout::kGray8, samples);
    auto canvas = DrawCanvas(12, 8, test.sfmt, picture);
    ASSERT_TRUE(canvas) << canvas.error().message();
    EXPECT_EQ(canvas->pixels, std::vector<uint8_t>(12 * 8 * 4, 0));
    EXPECT_EQ(picture.reads, 0);
  }
}

// "side_too_long" is one pixel high, so its area is modest and the length of the side alone must
// get it refused. The message carries the size as asked, sign included.
TEST(DrawCanvas, RefusesEmptyPicturesAndImpossibleBoxes) {
  struct Case {
    std::string name;
    int64_t width, height;
    Bounds bounds;
    std::string message;
  } cases[] = {
      {"no_pixels", 100, 100, {0, 0, 0, 0}, "Image has no pixels"},
      {"negative_width", -5, 100, {0, 0, 4, 4}, "Invalid thumbnail size -5x100"},
      {"negative_height", 100, -1, {0, 0, 4, 4}, "Invalid thumbnail size 100x-1"},
      {"canvas_too_large",
       1 << 20,
       1 << 20,
       {0, 0, 4, 4},
       "Invalid thumbnail size 1048576x1048576"},
      {"side_too_long", (1 << 20) + 1, 1, {0, 0, 4, 4}, "Invalid thumbnail size 1048577x1"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MemoryPicture picture(test.bounds, RowLayout::kGray8, std::vector<uint8_t>(16, 1));
    auto canvas = DrawCanvas(test.width, test.height, ScaleNearest, picture);
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().message(), test.message);
  }
}

// ---- RenderScaledImage ----

std::shared_ptr<Thumbnailer> Box(int64_t w, int64_t h, OutputFormat ofmt,
                                 ScaleFormat sfmt = ScaleNearest) {
  // The cache size of 1 is only there because the factory demands a positive one; these tests take
  // nothing but render_spec(). In calls such as Box(...)->render_spec() the temporary pointer
  // lives until the whole expression ends, so the spec stays valid during the render.
  return NewThumbnailerEx(w, h, 1, ofmt, AspectPadded, sfmt);
}

TEST(RenderScaledImage, EncodesByOutputFormat) {
  {
    SCOPED_TRACE("png_crush");
    auto picture = Decode(Format::kPng, PatternPng(40, 20));
    ASSERT_TRUE(picture);
    // 40 by 20 fits a 10 by 10 box as 10 by 5; the 5 spare rows split into 2 above and 3 below.
    auto bytes = RenderScaledImage(Box(10, 10, OutputPngCrush)->render_spec(), **picture);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto thumb = Decode(Format::kPng, **bytes);
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ((*thumb)->layout(), RowLayout::kIndexed8);
    auto colors = thumbtest::ReadAll(**thumb);
    ASSERT_TRUE(colors);
    // One colour for each pixel of the 10 by 10 box, row after row, so index 5 * 10 is the first
    // pixel of row 5.
    ASSERT_EQ(colors->size(), 100u);
    uint8_t margin[4], drawn[4];
    ASSERT_TRUE(ToCanvas((*colors)[0], margin));      // rows 0-1 are margin
    ASSERT_TRUE(ToCanvas((*colors)[5 * 10], drawn));  // rows 2-6 are drawn
    EXPECT_EQ(margin[3], 0);
    EXPECT_EQ(drawn[3], 255);
  }
  {
    SCOPED_TRACE("jpeg");
    auto picture = Decode(Format::kPng, PatternPng(40, 20));
    ASSERT_TRUE(picture);
    // The picture itself takes 24 by 12 of this box, yet the JPEG must measure the full 24 by 16,
    // margins included.
    auto bytes = RenderScaledImage(Box(24, 16, OutputJpeg)->render_spec(), **picture);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto thumb = Decode(Format::kJpeg, **bytes);
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ((*thumb)->bounds().max_x, 24);
    EXPECT_EQ((*thumb)->bounds().max_y, 16);
  }
}

// Scale format 0 draws nothing, so the encoder gets a canvas of zeros. JPEG has no alpha, and the
// black beneath the transparency shows; the tolerance of 1 allows for lossy coding.
TEST(RenderScaledImage, TransparentCanvasIsBlackAsJpeg) {
  auto picture = Decode(Format::kPng, PatternPng(16, 16));
  ASSERT_TRUE(picture);
  auto bytes = RenderScaledImage(Box(16, 16, OutputJpeg, /*sfmt=*/0)->render_spec(), **picture);
  ASSERT_TRUE(bytes) << bytes.error().message();
  for (const Bytes& row : thumbtest::DecodeJpegFully(**bytes, JCS_RGB)) {
    for (uint8_t v : row) ASSERT_LE(v, 1);
  }
}

TEST(RenderScaledImage, UnknownOutputFormatIsRefusedAfterDrawing) {
  auto picture = Decode(Format::kPng, PatternPng(16, 16));
  ASSERT_TRUE(picture);
  auto bytes = RenderScaledImage(Box(16, 16, /*ofmt=*/0)->render_spec(), **picture);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), ErrInvalidFormat);

  // A decoder error met while drawing comes first.
  Bytes whole = PatternPng(64, 64);
  // Half of the file still holds the header, so Decode succeeds and the error appears only when
  // rows are read.
  Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  auto broken = Decode(Format::kPng, cut);
  ASSERT_TRUE(broken);
  auto failed = RenderScaledImage(Box(16, 16, /*ofmt=*/0)->render_spec(), **broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unexpected end of file");
}

// DrawCanvas refuses negative sides but lets a zero side through, so each encoder reports the
// empty picture in its own words.
TEST(RenderScaledImage, ZeroSideReachesTheEncoder) {
  struct Case {
    OutputFormat ofmt;
    std::string prefix;
  } cases[] = {{OutputPngCrush, "NewImage: "}, {OutputJpeg, "Empty JPEG image"}};
  for (const Case& test : cases) {
    auto picture = Decode(Format::kPng, PatternPng(8, 8));
    ASSERT_TRUE(picture);
    auto bytes = RenderScaledImage(Box(0, 100, test.ofmt)->render_spec(), **picture);
    ASSERT_FALSE(bytes);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(bytes.error().message().rfind(test.prefix, 0), 0u) << bytes.error().message();
  }
}

}  // namespace
}  // namespace thumbnail
