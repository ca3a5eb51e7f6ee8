// SPDX-License-Identifier: GPL-3.0-or-later
// Broken files: every truncation and many byte flips of small valid files, and headers that lie
// about the picture's size. Each must give an error or a thumbnail, never a crash, a hang or a
// leak (these tests also run under AddressSanitizer).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/draw/scale.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::Decode;
using thumbtest::Format;

// One intact file. The tests alter copies of bytes and leave the fixture as it was.
struct Fixture {
  std::string name;
  Format format;
  Bytes bytes;
};

// Describes a small JPEG whose bytes differ along and between rows. RGB input is stored as YCbCr,
// and other spaces are stored as they come.
thumbtest::JpegRecipe JpegPattern(int w, int h, int components, J_COLOR_SPACE space,
                                  bool progressive) {
  thumbtest::JpegRecipe s{.width = w,
                          .height = h,
                          .components = components,
                          .inSpace = space,
                          .fileSpace = space == JCS_RGB ? JCS_YCbCr : space,
                          .progressive = progressive};
  // Grey and CMYK files get 1x1 sampling, while three-component files keep the recipe's default,
  // so chroma subsampling is met there.
  if (components != 3) s.lumaH = s.lumaV = 1;
  // The captures are by value because the recipe is returned and its fill is called after the
  // parameters are gone.
  s.fill = [w, components](int y, uint8_t* out) {
    for (int i = 0; i < w * components; ++i) out[i] = static_cast<uint8_t>(i * 11 + y * 17);
  };
  return s;
}

thumbtest::PngRecipe PngPattern(int w, int h, int colorType, int depth, bool interlace) {
  thumbtest::PngRecipe s{
      .width = w, .height = h, .colorType = colorType, .bitDepth = depth, .interlace = interlace};
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    // Sixteen entries are what a 4-bit index can reach. The formulas stay within a byte up to i =
    // 15: 240, 120 and 75.
    for (int i = 0; i < 16; ++i) {
      s.palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                           static_cast<png_byte>(i * 5)});
    }
    // Three alphas for sixteen colours: a clear, a half and a full one. The entries without an
    // alpha count as opaque in PNG.
    s.alphas = {0, 128, 255};
  }
  const int channels = colorType == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                       : colorType == PNG_COLOR_TYPE_RGB        ? 3
                       : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                : 1;
  // Rounds up to whole bytes. Nine palette pixels of 4 bits are 36 bits, and (36 + 7) / 8 gives 5
  // bytes, the last one half used.
  const int rowBytes = (w * channels * depth + 7) / 8;
  s.fill = [rowBytes](int y, uint8_t* out) {
    // The mask 0x77 limits each half byte to 0 to 7, so 4-bit indices stay inside the palette of
    // 16.
    for (int i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>((i * 3 + y * 5) & 0x77);
  };
  return s;
}

// The 11x10 frame starts at 2,1 inside a 14x12 screen, so one unused column or more is left on
// each side and one row above and below.
thumbtest::GifRecipe GifPattern(bool interlace) {
  thumbtest::GifRecipe s{.screenWidth = 14,
                         .screenHeight = 12,
                         .left = 2,
                         .top = 1,
                         .width = 11,
                         .height = 10,
                         .interlace = interlace,
                         .transparent = 3};
  for (int i = 0; i < 8; ++i) {
    s.colors.push_back({static_cast<GifByteType>(i * 30), static_cast<GifByteType>(200 - i * 20),
                        static_cast<GifByteType>(i * 7)});
  }
  // Runs through all eight colours, so the transparent index 3 also occurs in the picture.
  s.pixel = [](int x, int y) { return static_cast<uint8_t>((x * 3 + y) % 8); };
  return s;
}

// Files stay tiny because the tests decode them again for each byte. Several sizes are no multiple
// of a block on purpose of coverage: 21x18 leaves partly filled blocks at the right and bottom
// edges.
std::vector<Fixture> Fixtures() {
  return {
      {"jpeg_baseline_420", Format::kJpeg,
       thumbtest::MakeJpeg(JpegPattern(21, 18, 3, JCS_RGB, false))},
      {"jpeg_progressive", Format::kJpeg,
       thumbtest::MakeJpeg(JpegPattern(21, 18, 3, JCS_RGB, true))},
      {"jpeg_grey", Format::kJpeg,
       thumbtest::MakeJpeg(JpegPattern(17, 9, 1, JCS_GRAYSCALE, false))},
      {"jpeg_cmyk", Format::kJpeg, thumbtest::MakeJpeg(JpegPattern(9, 9, 4, JCS_CMYK, false))},
      {"png_rgba", Format::kPng,
       thumbtest::MakePng(PngPattern(2, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, false))},
      {"png_palette_interlaced", Format::kPng,
       thumbtest::MakePng(PngPattern(9, 11, PNG_COLOR_TYPE_PALETTE, 4, true))},
      {"png_grey16", Format::kPng,
       thumbtest::MakePng(PngPattern(4, 6, PNG_COLOR_TYPE_GRAY, 16, false))},
      {"gif", Format::kGif, thumbtest::MakeGif(GifPattern(false))},
      {"gif_interlaced", Format::kGif, thumbtest::MakeGif(GifPattern(true))},
  };
}

// Decodes and draws with both scale formats, enlarging and reducing; false when any step failed.
// Every failure must be a one-line message.
bool Render(Format format, const Bytes& bytes) {
  bool ok = true;
  const struct {
    int64_t w, h;
    ScaleFormat sfmt;
  } boxes[] = {{7, 5, ScaleBlend4}, {40, 40, ScaleNearest}};
  for (const auto& box : boxes) {
    // Each box needs a fresh picture, because a decoder reads forward and the first drawing has
    // used up its rows.
    auto picture = Decode(format, bytes);
    if (!picture) {
      const std::string& message = picture.error().message();
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // Returns at once, since the second box would meet the same header.
      return false;
    }
    auto canvas = DrawCanvas(box.w, box.h, box.sfmt, **picture);
    if (!canvas) {
      const std::string& message = canvas.error().message();
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // Only noted, not returned, so that the other scale format still gets its turn on the broken
      // rows.
      ok = false;
    }
  }
  return ok;
}

// Cuts at each length from 0, the empty file, to one byte short of the whole. A crash, a hang or a
// message of several lines fails the test; an error by itself is just counted.
TEST(BrokenFiles, EveryTruncationGivesAnErrorOrAThumbnail) {
  for (const Fixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    // Without this check a fixture that never rendered would pass, as all its truncations would
    // count as failures.
    ASSERT_TRUE(Render(fixture.format, fixture.bytes)) << "the intact file must render";
    int failures = 0;
    for (size_t length = 0; length < fixture.bytes.size(); ++length) {
      Bytes cut(fixture.bytes.begin(), fixture.bytes.begin() + static_cast<long>(length));
      if (!Render(fixture.format, cut)) ++failures;
    }
    // Cutting into the header or the pixel data fails; at most the trailer can go unnoticed.
    EXPECT_GT(failures, static_cast<int>(fixture.bytes.size()) / 2);
  }
}

// Per byte, 0xff turns all the bits over, 0x01 changes the value by one, and 0x80 and 0x10 change
// a single higher bit. That makes up to eight decodes per byte, two for each mask.
TEST(BrokenFiles, ByteFlipsGiveAnErrorOrAThumbnail) {
  for (const Fixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    for (size_t at = 0; at < fixture.bytes.size(); ++at) {
      for (uint8_t mask : {0xff, 0x01, 0x80, 0x10}) {
        Bytes flipped = fixture.bytes;
        flipped[at] ^= mask;
        // The return value is dropped on purpose: some flips leave a readable picture. The checks
        // on the messages happen inside Render.
        Render(fixture.format, flipped);
      }
    }
  }
}

// ---- Headers that lie about the size ----

void Put16BE(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// High byte first, as PNG stores sizes and checksums. Four bytes from at must already be in the
// vector.
void Put32BE(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Takes a real 2x7 picture and replaces just its stated size, so the compressed data ends far too
// early for the claim.
Bytes PngClaiming(uint32_t width, uint32_t height, bool interlace = false) {
  Bytes b = thumbtest::MakePng(PngPattern(2, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, interlace));
  Put32BE(b, 16, width);  // IHDR data starts after the signature, length and type
  Put32BE(b, 20, height);
  // Recomputed over the 4 type bytes and 13 data bytes from offset 12, so that libpng gets past
  // the checksum and really meets the false size.
  Put32BE(b, 29, static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
  return b;
}

Bytes JpegClaiming(bool progressive, uint16_t width, uint16_t height) {
  Bytes b = thumbtest::MakeJpeg(JpegPattern(21, 18, 3, JCS_RGB, progressive));
  // The frame marker depends on the coding: 0xc2 for progressive, 0xc0 for baseline. Searching for
  // the wrong one would leave the size unpatched.
  const uint8_t marker = progressive ? 0xc2 : 0xc0;
  // The bound i + 9 keeps the last write, at i + 8, inside the file.
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] == 0xff && b[i + 1] == marker) {
      Put16BE(b, i + 5, height);
      Put16BE(b, i + 7, width);
      break;
    }
  }
  return b;
}

// Uses the interlaced pattern and enlarges the frame alone. The screen keeps its 14x12 and the
// frame its offset of 2,1.
Bytes GifClaiming(uint16_t width, uint16_t height) {
  Bytes b = thumbtest::MakeGif(GifPattern(true));
  // Skips 13 bytes of header and screen descriptor and the eight 3-byte colours, to offset 37,
  // since a colour byte of 44 would look like the comma searched for.
  for (size_t i = 13 + 3 * 8; i + 9 < b.size(); ++i) {
    if (b[i] == ',') {  // the image descriptor, after the global map and the control block
      b[i + 5] = static_cast<uint8_t>(width);
      b[i + 6] = static_cast<uint8_t>(width >> 8);
      b[i + 7] = static_cast<uint8_t>(height);
      b[i + 8] = static_cast<uint8_t>(height >> 8);
      break;
    }
  }
  return b;
}

// The files go straight to Decode and DrawCanvas. The messages expected for the two JPEGs come
// from their data and memory, so a pixel count of 4225000000 does not by itself turn them away
// here. What must stop them is the missing data or the memory limit.
TEST(BrokenFiles, LyingDimensionsFailWithoutHugeAllocations) {
  struct Case {
    std::string name;
    Format format;
    Bytes bytes;
    std::string message;  // empty: any error
  } cases[] = {
      {"png_million_square", Format::kPng, PngClaiming(1000000, 1000000), ""},
      {"png_million_square_interlaced", Format::kPng, PngClaiming(1000000, 1000000, true), ""},
      {"png_beyond_limit", Format::kPng, PngClaiming(0x7fffffff, 0x7fffffff), ""},
      // The scan data ends, at the end-of-image marker, long before the claimed rows.
      {"jpeg_baseline_huge", Format::kJpeg, JpegClaiming(false, 65000, 65000),
       "Corrupt JPEG data: premature end of data segment"},
      {"jpeg_progressive_huge", Format::kJpeg, JpegClaiming(true, 65000, 65000),
       "Insufficient memory: JPEG image too large to decode"},
      {"gif_huge_interlaced_frame", Format::kGif, GifClaiming(65535, 65535), ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Either step may refuse the file: some claims fail in the header, others when rows are
    // wanted. The message is taken from whichever step failed.
    auto picture = Decode(test.format, test.bytes);
    std::string message;
    if (picture) {
      auto canvas = DrawCanvas(100, 100, ScaleBlend4, **picture);
      // A claimed size must not lead to a canvas padded out from a few real rows.
      ASSERT_FALSE(canvas);
      message = canvas.error().message();
    } else {
      message = picture.error().message();
    }
    EXPECT_FALSE(message.empty());
    if (!test.message.empty()) {
      EXPECT_EQ(message, test.message);
    }
  }
}

}  // namespace
}  // namespace thumbnail
