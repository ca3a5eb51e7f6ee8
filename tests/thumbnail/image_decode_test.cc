// SPDX-License-Identifier: GPL-3.0-or-later
// The decoders' colour kinds, bounds, row streaming and error messages, on small files made by
// the libraries' own encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/image/image.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::Decode;
using thumbtest::Format;
using thumbtest::Rgba;

// Channels left out are 0. Grey colours rely on this: they are expected to carry their value in
// c[0] and zeros behind it.
Color Kind(ColorKind kind, uint16_t c0, uint16_t c1 = 0, uint16_t c2 = 0, uint16_t c3 = 0) {
  return Color{kind, {c0, c1, c2, c3}};
}

// Prints the kind as its enum number along with all four channels, so a failed comparison shows
// whether the kind or a value is off.
std::string Describe(const Color& c) {
  return "kind " + std::to_string(static_cast<int>(c.kind)) + " (" + std::to_string(c.c[0]) + ", " +
         std::to_string(c.c[1]) + ", " + std::to_string(c.c[2]) + ", " + std::to_string(c.c[3]) +
         ")";
}

// ---- PNG colour kinds ----

struct PngKindCase {
  // The expected colours must number width times height. The recipes in this list leave the height
  // at its default, and the comment on expected fixes the order.
  std::string name;
  thumbtest::PngRecipe recipe;
  std::vector<Color> expected;  // row 0, left to right
};

std::vector<PngKindCase> PngKindCases() {
  using thumbtest::PngRecipe;
  // Makes a fill that writes the same bytes for any row. It keeps its own copy of them, because
  // the recipe is stored in the list and used long after this call. The bytes must be exactly one
  // packed row: two RGB pixels of 8 bits are 6 bytes.
  auto row = [](std::vector<uint8_t> bytes) {
    return [bytes](int, uint8_t* out) { std::memcpy(out, bytes.data(), bytes.size()); };
  };
  std::vector<PngKindCase> cases;
  {
    // Without any transparency the pixels come back in the Rgba kind with an alpha of 255.
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_RGB};
    s.fill = row({10, 20, 30, 40, 50, 60});
    cases.push_back({"truecolour8", s, {Rgba(10, 20, 30, 255), Rgba(40, 50, 60, 255)}});
  }
  {
    // The colour is expected as stored, 10, 20, 30 beside an alpha of 40. A premultiplied reading
    // would have scaled it down to about 2, 3, 5.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_RGB_ALPHA};
    s.fill = row({10, 20, 30, 40});
    cases.push_back({"truecolour_alpha8", s, {Kind(ColorKind::kNRGBA, 10, 20, 30, 40)}});
  }
  {
    // Grey with alpha has no kind of its own: the 77 is repeated in all three colour channels.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA};
    s.fill = row({77, 128});
    cases.push_back({"grey_alpha8", s, {Kind(ColorKind::kNRGBA, 77, 77, 77, 128)}});
  }
  {
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_GRAY};
    s.fill = row({200, 3});
    cases.push_back({"grey8", s, {Kind(ColorKind::kGray, 200), Kind(ColorKind::kGray, 3)}});
  }
  {
    // The first pixel is in the highest bit, so the row reads 1, 0, 1 and the last five bits are
    // padding. A set bit becomes 255, not 1.
    PngRecipe s{.width = 3, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 1};
    s.fill = row({0b10100000});
    cases.push_back(
        {"grey1_scaled",
         s,
         {Kind(ColorKind::kGray, 255), Kind(ColorKind::kGray, 0), Kind(ColorKind::kGray, 255)}});
  }
  {
    // The byte holds 0, 1, 2, 3 in pairs of bits. Multiplying by 0x55 spreads them over the full
    // range: 0, 0x55, 0xaa, 0xff.
    PngRecipe s{.width = 4, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 2};
    s.fill = row({0b00011011});
    cases.push_back({"grey2_scaled",
                     s,
                     {Kind(ColorKind::kGray, 0), Kind(ColorKind::kGray, 0x55),
                      Kind(ColorKind::kGray, 0xaa), Kind(ColorKind::kGray, 0xff)}});
  }
  {
    // Two pixels share the byte, high half first. Each value is multiplied by 0x11, so 1 gives
    // 0x11 and 0xe gives 0xee.
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 4};
    s.fill = row({0x1e});
    cases.push_back(
        {"grey4_scaled", s, {Kind(ColorKind::kGray, 0x11), Kind(ColorKind::kGray, 0xee)}});
  }
  {
    // One grey value is declared transparent. That changes the kind of the whole picture: the
    // pixel of 60 is also read as NRGBA, with full alpha, and the matching 50 keeps its colour at
    // alpha 0.
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_GRAY, .hasTransparentColor = true};
    s.transparentColor.gray = 50;
    s.fill = row({50, 60});
    cases.push_back(
        {"grey8_transparent_value",
         s,
         {Kind(ColorKind::kNRGBA, 50, 50, 50, 0), Kind(ColorKind::kNRGBA, 60, 60, 60, 255)}});
  }
  {
    // The second pixel differs from the transparent colour in blue alone, so a match has to
    // compare all three channels.
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_RGB, .hasTransparentColor = true};
    s.transparentColor.red = 1;
    s.transparentColor.green = 2;
    s.transparentColor.blue = 3;
    s.fill = row({1, 2, 3, 1, 2, 4});
    cases.push_back({"truecolour8_transparent_value",
                     s,
                     {Kind(ColorKind::kNRGBA, 1, 2, 3, 0), Kind(ColorKind::kNRGBA, 1, 2, 4, 255)}});
  }
  {
    // The indices are 1, 0, the reverse of the palette order, so a decoder that returned entries
    // by position would be caught.
    PngRecipe s{.width = 2, .colorType = PNG_COLOR_TYPE_PALETTE};
    s.palette = {{1, 2, 3}, {4, 5, 6}};
    s.fill = row({1, 0});
    cases.push_back({"palette_opaque", s, {Rgba(4, 5, 6, 255), Rgba(1, 2, 3, 255)}});
  }
  {
    // The transparency chunk covers entry 0 only: entry 1 stays premultiplied and opaque, and an
    // index past the palette reads as opaque black.
    PngRecipe s{.width = 3, .colorType = PNG_COLOR_TYPE_PALETTE};
    s.palette = {{1, 2, 3}, {4, 5, 6}};
    s.alphas = {0x80};
    // Index 5 is past the two entries but valid for 8-bit data, so the file can be written and the
    // decoder has to cope.
    s.fill = row({0, 1, 5});
    cases.push_back(
        {"palette_short_trns",
         s,
         {Kind(ColorKind::kNRGBA, 1, 2, 3, 0x80), Rgba(4, 5, 6, 255), Rgba(0, 0, 0, 255)}});
  }
  {
    // Packed indices, high half first: 0x21 is entries 2 and 1, and the high half of the next byte
    // is entry 0. Its low half is padding.
    PngRecipe s{.width = 3, .colorType = PNG_COLOR_TYPE_PALETTE, .bitDepth = 4};
    s.palette = {{9, 9, 9}, {1, 2, 3}, {4, 5, 6}};
    s.fill = row({0x21, 0x00});
    cases.push_back(
        {"palette4_packed", s, {Rgba(4, 5, 6, 255), Rgba(1, 2, 3, 255), Rgba(9, 9, 9, 255)}});
  }
  {
    // Samples are two bytes, high byte first, so 0x12, 0x34 must read as 0x1234. The opaque alpha
    // is 0xffff at this depth, not 255.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_RGB, .bitDepth = 16};
    s.fill = row({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
    cases.push_back(
        {"truecolour16", s, {Kind(ColorKind::kRGBA64, 0x1234, 0x5678, 0x9abc, 0xffff)}});
  }
  {
    // The alpha of 0x8001 has a meaningful low byte, which would be lost if the decoder went
    // through 8 bits.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_RGB_ALPHA, .bitDepth = 16};
    s.fill = row({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x80, 0x01});
    cases.push_back(
        {"truecolour_alpha16", s, {Kind(ColorKind::kNRGBA64, 0x1234, 0x5678, 0x9abc, 0x8001)}});
  }
  {
    // Deep grey without alpha has a kind of its own, so it is not spread over three channels.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 16};
    s.fill = row({0xab, 0xcd});
    cases.push_back({"grey16", s, {Kind(ColorKind::kGray16, 0xabcd)}});
  }
  {
    // With alpha, deep grey becomes NRGBA64 with the value repeated, just as its 8-bit form
    // becomes NRGBA.
    PngRecipe s{.width = 1, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .bitDepth = 16};
    s.fill = row({0xab, 0xcd, 0x40, 0x00});
    cases.push_back(
        {"grey_alpha16", s, {Kind(ColorKind::kNRGBA64, 0xabcd, 0xabcd, 0xabcd, 0x4000)}});
  }
  {
    PngRecipe s{
        .width = 2, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 16, .hasTransparentColor = true};
    // The transparent value and the second pixel, 0x0103, share their high byte. Comparing after a
    // reduction to 8 bits would make both pixels clear.
    s.transparentColor.gray = 0x0102;
    s.fill = row({0x01, 0x02, 0x01, 0x03});
    cases.push_back({"grey16_transparent_value",
                     s,
                     {Kind(ColorKind::kNRGBA64, 0x0102, 0x0102, 0x0102, 0),
                      Kind(ColorKind::kNRGBA64, 0x0103, 0x0103, 0x0103, 0xffff)}});
  }
  return cases;
}

// Encodes each recipe, reads it back in full and compares kind as well as value, because a right
// value in the wrong kind would be blended wrongly later.
TEST(DecodePng, ColourKindOfEachColourType) {
  for (const PngKindCase& test : PngKindCases()) {
    SCOPED_TRACE(test.name);
    auto picture = Decode(Format::kPng, thumbtest::MakePng(test.recipe));
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ((*picture)->bounds().max_x, test.recipe.width);
    EXPECT_EQ((*picture)->bounds().max_y, test.recipe.height);
    auto colors = thumbtest::ReadAll(**picture);
    ASSERT_TRUE(colors) << colors.error().message();
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(colors->size(), test.expected.size());
    for (size_t i = 0; i < colors->size(); ++i) {
      EXPECT_EQ((*colors)[i], test.expected[i]) << "pixel " << i << ": " << Describe((*colors)[i])
                                                << " want " << Describe(test.expected[i]);
    }
  }
}

// An RGBA picture whose channels each follow their own formula of x and y, so swapped rows,
// columns or channels change the colours. Alpha falls from 255 by one per column.
thumbtest::PngRecipe PatternPng(int width, int height, bool interlace) {
  thumbtest::PngRecipe s{.width = width,
                         .height = height,
                         .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
                         .interlace = interlace};
  s.fill = [width](int y, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
      out[x * 4 + 0] = static_cast<uint8_t>(x * 7 + y);
      out[x * 4 + 1] = static_cast<uint8_t>(y * 13 + x);
      out[x * 4 + 2] = static_cast<uint8_t>(x ^ y);
      out[x * 4 + 3] = static_cast<uint8_t>(255 - x);
    }
  };
  return s;
}

// Uses the plain file as the reference. The size of 13x11 is no multiple of 8, so the interlacing
// passes end in partly filled 8x8 groups.
TEST(DecodePng, InterlacedGivesTheSameRowsAsPlain) {
  const int w = 13, h = 11;
  auto plain = Decode(Format::kPng, thumbtest::MakePng(PatternPng(w, h, false)));
  ASSERT_TRUE(plain) << plain.error().message();
  auto plainColors = thumbtest::ReadAll(**plain);
  ASSERT_TRUE(plainColors);

  // All rows, then only a few announced ones: both must match the plain file.
  auto interlaced = Decode(Format::kPng, thumbtest::MakePng(PatternPng(w, h, true)));
  ASSERT_TRUE(interlaced) << interlaced.error().message();
  auto colors = thumbtest::ReadAll(**interlaced);
  ASSERT_TRUE(colors) << colors.error().message();
  EXPECT_EQ(*colors, *plainColors);

  // A new picture is opened because the full read has already used up the previous one.
  auto sparse = Decode(Format::kPng, thumbtest::MakePng(PatternPng(w, h, true)));
  ASSERT_TRUE(sparse);
  const std::vector<int64_t> rows = {1, 4, 5, 10};
  // Announces the rows wanted, in ascending order, before the first is read. Unannounced rows,
  // such as 0 and 2, are never asked for here.
  ASSERT_TRUE((*sparse)->Prepare(rows));
  for (int64_t y : rows) {
    auto row = (*sparse)->Row(y);
    ASSERT_TRUE(row) << row.error().message();
    for (int x = 0; x < w; ++x) {
      // The reference list is row after row: pixel 3 of row 4 is at 4 * 13 + 3 = 55.
      EXPECT_EQ((*sparse)->At(*row, x), (*plainColors)[y * w + x]) << x << "," << y;
    }
  }
}

// Pins down how far back a plain PNG can be read.
TEST(DecodePng, RowsReadOutOfOrderAreAnErrorNotACrash) {
  auto picture = Decode(Format::kPng, thumbtest::MakePng(PatternPng(4, 6, false)));
  ASSERT_TRUE(picture);
  // Row 0 is announced but not fetched before row 3, so the decoder passes it on the way down.
  ASSERT_TRUE((*picture)->Prepare(std::vector<int64_t>{0, 3, 5}));
  ASSERT_TRUE((*picture)->Row(3));
  ASSERT_TRUE((*picture)->Row(5));
  EXPECT_TRUE((*picture)->Row(5));  // the latest two rows are kept
  EXPECT_TRUE((*picture)->Row(3));
  // Rows 3 and 5 are the two still held, and a plain file cannot be rewound, so even an announced
  // row has to give an error here.
  EXPECT_FALSE((*picture)->Row(0));
}

// ---- JPEG ----

thumbtest::JpegRecipe PatternJpeg(int width, int height) {
  thumbtest::JpegRecipe s{.width = width, .height = height};
  s.fill = [width](int y, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
      out[x * 3 + 0] = static_cast<uint8_t>(x * 9 + y * 2);
      // Goes below zero from y = 52 on, and the cast then wraps it to a byte. That is fine for a
      // pattern.
      out[x * 3 + 1] = static_cast<uint8_t>(255 - y * 5);
      out[x * 3 + 2] = static_cast<uint8_t>((x * y) & 0xff);
    }
  };
  return s;
}

// Compares the rows the decoder gives for `rows` with a full decode by libjpeg.
void ExpectRowsMatchFullDecode(const Bytes& file, J_COLOR_SPACE space, ColorKind kind,
                               const std::vector<int64_t>& rows) {
  // The reference is decoded into the same colour space that the decoder under test is expected to
  // deliver, so values can be compared exactly, with no conversion in between.
  auto reference = thumbtest::DecodeJpegFully(file, space);
  auto picture = Decode(Format::kJpeg, file);
  ASSERT_TRUE(picture) << picture.error().message();
  ASSERT_EQ((*picture)->bounds().max_y, static_cast<int64_t>(reference.size()));
  const int64_t width = (*picture)->bounds().max_x;
  // Derived from the reference itself: a row of 135 bytes at width 45 means 3 channels.
  const size_t channels = reference[0].size() / static_cast<size_t>(width);
  // The list is both what is announced and the order of reading below, so callers must pass it in
  // ascending order.
  ASSERT_TRUE((*picture)->Prepare(rows));
  for (int64_t y : rows) {
    auto row = (*picture)->Row(y);
    ASSERT_TRUE(row) << row.error().message();
    for (int64_t x = 0; x < width; ++x) {
      Color got = (*picture)->At(*row, x);
      // A failed ASSERT leaves just this helper, and the calling test goes on with its next case.
      ASSERT_EQ(got.kind, kind);
      // Channels beyond those in the reference are not compared. The alpha of an RGB file is
      // therefore checked separately by the colour kind test.
      for (size_t ch = 0; ch < channels; ++ch) {
        ASSERT_EQ(got.c[ch], reference[y][x * channels + ch]) << x << "," << y << " ch " << ch;
      }
    }
  }
}

TEST(DecodeJpeg, SkippedRowsMatchAFullDecode) {
  // Holds neighbours on both sides of 8-row and 16-row block edges, such as 7 and 8 or 63 and 64,
  // long gaps, and 70, the last row of the picture.
  const std::vector<int64_t> sparse = {0, 1, 7, 8, 16, 17, 33, 40, 63, 64, 70};
  // Skips that start inside a subsampled row group and end inside the same block row.
  const std::vector<int64_t> insideGroups = {0, 3, 4, 9, 12, 15, 20, 27, 30};
  struct Case {
    std::string name;
    int lumaH, lumaV;
    bool progressive;
  } cases[] = {{"420", 2, 2, false},
               {"422", 2, 1, false},
               {"444", 1, 1, false},
               {"420_progressive", 2, 2, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Neither 45 nor 71 is a multiple of 8 or 16, so the last blocks in both directions are partly
    // filled for each kind of sampling.
    auto recipe = PatternJpeg(45, 71);
    recipe.lumaH = test.lumaH;
    recipe.lumaV = test.lumaV;
    recipe.progressive = test.progressive;
    // The file is compared twice with different row lists, and each call opens a new picture
    // because rows are read forward.
    ExpectRowsMatchFullDecode(thumbtest::MakeJpeg(recipe), JCS_YCbCr, ColorKind::kYCbCr, sparse);
    ExpectRowsMatchFullDecode(thumbtest::MakeJpeg(recipe), JCS_YCbCr, ColorKind::kYCbCr,
                              insideGroups);
  }
}

TEST(DecodeJpeg, ChromaIsReplicatedNotInterpolated) {
  // Each chroma sample covers lumaH x lumaV pixels; all of them must carry it unchanged, and
  // neighbouring blocks must differ somewhere (so the pattern really has chroma detail).
  for (auto [lumaH, lumaV] : {std::pair{2, 2}, std::pair{2, 1}}) {
    SCOPED_TRACE(std::to_string(lumaH) + "x" + std::to_string(lumaV));
    auto recipe = PatternJpeg(16, 16);
    recipe.lumaH = lumaH;
    recipe.lumaV = lumaV;
    auto picture = Decode(Format::kJpeg, thumbtest::MakeJpeg(recipe));
    ASSERT_TRUE(picture);
    auto colors = thumbtest::ReadAll(**picture);
    ASSERT_TRUE(colors);
    int changes = 0;
    // Walks over the corners of the chroma blocks. As 16 is a multiple of both factors, y + dy and
    // x + dx stay inside the picture.
    for (int y = 0; y < 16; y += lumaV) {
      for (int x = 0; x < 16; x += lumaH) {
        const Color& first = (*colors)[y * 16 + x];
        for (int dy = 0; dy < lumaV; ++dy) {
          for (int dx = 0; dx < lumaH; ++dx) {
            const Color& other = (*colors)[(y + dy) * 16 + x + dx];
            EXPECT_EQ(other.c[1], first.c[1]) << x + dx << "," << y + dy;
            EXPECT_EQ(other.c[2], first.c[2]) << x + dx << "," << y + dy;
          }
        }
        // Compares Cb with the last pixel of the block to the left. At 2x2 there are 8 rows of 7
        // such borders, 56 in all.
        if (x > 0 && (*colors)[y * 16 + x - 1].c[1] != first.c[1]) ++changes;
      }
    }
    // Guards the test itself: on a flat picture the checks above would pass whatever the decoder
    // did with chroma.
    EXPECT_GT(changes, 10);
  }
}

struct JpegKindCase {
  std::string name;
  thumbtest::JpegRecipe recipe;
  // The layout is checked apart from kind: it tells how the row's bytes are stored, while kind is
  // what At makes of them.
  RowLayout layout;
  // The rows compared with libjpeg's own full decode in this space, with the kind they read as;
  // none where libjpeg's reading differs on purpose (inverted Adobe CMYK).
  std::optional<J_COLOR_SPACE> reference;
  ColorKind kind;
  std::vector<int64_t> rows;
  // Index 9 is the first pixel of row 1 in the pictures 9 wide, and the second pixel of row 1 in
  // the CMYK one, which is 8 wide.
  std::optional<Color> pixel9;  // the tenth pixel in reading order
};

std::vector<JpegKindCase> JpegKindCases() {
  thumbtest::JpegRecipe grey = thumbtest::GreyJpeg(9, 5);
  grey.fill = [](int y, uint8_t* out) {
    // Reaches at most 8 * 20 + 4 = 164, so no value wraps.
    for (int x = 0; x < 9; ++x) out[x] = static_cast<uint8_t>(x * 20 + y);
  };
  thumbtest::JpegRecipe rgb = PatternJpeg(9, 5);
  // Stored as RGB without a change to YCbCr. With 1x1 sampling each pixel has its own value in all
  // three channels.
  rgb.fileSpace = JCS_RGB;
  rgb.lumaH = rgb.lumaV = 1;
  // libjpeg writes CMYK with an Adobe marker and stores it inverted; the decoder undoes that,
  // so ink amounts come back as written by a CMYK application.
  thumbtest::JpegRecipe cmyk = thumbtest::CmykJpeg(8, 8);
  cmyk.fill = [](int, uint8_t* out) {
    for (int x = 0; x < 8; ++x) {
      // Written as 10, 20, 30, 40 and expected back as 255 minus each: 245, 235, 225, 215. The
      // colour is flat, so there is no detail for the compression to lose and the comparison can
      // be exact.
      out[x * 4 + 0] = 10;
      out[x * 4 + 1] = 20;
      out[x * 4 + 2] = 30;
      out[x * 4 + 3] = 40;
    }
  };
  return {
      {"grey", grey, RowLayout::kGray8, JCS_GRAYSCALE, ColorKind::kGray, {0, 2, 4}, std::nullopt},
      {"rgb", rgb, RowLayout::kRGB8, JCS_RGB, ColorKind::kRGBA, {0, 3}, std::nullopt},
      {"adobe_cmyk",
       cmyk,
       RowLayout::kInvertedCMYK8,
       std::nullopt,
       ColorKind::kCMYK,
       {},
       Kind(ColorKind::kCMYK, 245, 235, 225, 215)},
  };
}

TEST(DecodeJpeg, ColourKindOfEachColourSpace) {
  for (const JpegKindCase& test : JpegKindCases()) {
    SCOPED_TRACE(test.name);
    Bytes file = thumbtest::MakeJpeg(test.recipe);
    // Skipped where there is no reference, and then pixel9 has to show that the values are right.
    if (test.reference) ExpectRowsMatchFullDecode(file, *test.reference, test.kind, test.rows);
    auto picture = Decode(Format::kJpeg, file);
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ((*picture)->layout(), test.layout);
    auto colors = thumbtest::ReadAll(**picture);
    ASSERT_TRUE(colors);
    // Index 9 exists in each picture of the list, the smallest of which has 45 pixels.
    EXPECT_EQ((*colors)[9].kind, test.kind);
    if (test.kind == ColorKind::kRGBA) {
      EXPECT_EQ((*colors)[4].c[3], 255);  // opaque
    }
    if (test.pixel9) {
      EXPECT_EQ((*colors)[9], *test.pixel9);
    }
  }
}

// A valid progressive grey JPEG of 8 x 8 pixels split into 11 successive-approximation scans for
// the DC band and for each of the 63 AC coefficients: 704 scans in all.
Bytes JpegWithManyScans() {
  thumbtest::JpegRecipe recipe = thumbtest::GreyJpeg(8, 8);
  recipe.quality = 75;
  // Adds the eleven scans of one band from ss to se. The first sends the values without their low
  // 10 bits, and each of the ten that follow adds one more bit, with the pairs (10, 9), (9, 8) and
  // so on down to (1, 0).
  auto add = [&recipe](int ss, int se) {
    recipe.scans.push_back({1, {0}, ss, se, 0, 10});
    for (int al = 9; al >= 0; --al) recipe.scans.push_back({1, {0}, ss, se, al + 1, al});
  };
  // The DC value needs scans of its own in a progressive file and has to come before the AC
  // coefficients of the component.
  add(0, 0);
  // One band per coefficient multiplies the scans: 64 bands of 11 make 704, all for a single block
  // of 8x8 pixels.
  for (int k = 1; k < 64; ++k) add(k, k);
  recipe.fill = [](int, uint8_t* out) {
    const uint8_t row[8] = {0, 40, 80, 120, 160, 200, 240, 255};
    std::memcpy(out, row, sizeof row);
  };
  return thumbtest::MakeJpeg(recipe);
}

// The small picture shows that the refusal depends on the number of scans, not on size or memory.
TEST(DecodeJpeg, ThousandsOfScansAreRefused) {
  auto picture = Decode(Format::kJpeg, JpegWithManyScans());
  // The header has to be accepted, because the scans come after it. They are counted when the
  // first row makes the decoder read them.
  ASSERT_TRUE(picture) << picture.error().message();
  auto row = (*picture)->Row(0);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "Progressive JPEG image has more than 500 scans");
}

// ---- GIF ----

std::vector<GifColorType> FourColours() {
  return {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
}

// A palette entry as an opaque colour, the form in which the tests below expect non-transparent
// pixels.
Color Entry(const GifColorType& c) { return Rgba(c.Red, c.Green, c.Blue, 255); }

// The bounds are those of the frame and not of the 20x16 screen: 5 + 10 = 15 and 4 + 8 = 12.
TEST(DecodeGif, FrameRectangleAndOutOfRangeColour) {
  thumbtest::GifRecipe s{
      .screenWidth = 20, .screenHeight = 16, .left = 5, .top = 4, .width = 10, .height = 8};
  s.colors = FourColours();
  s.pixel = [](int x, int y) { return static_cast<uint8_t>((x + y) % 4); };
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "plain");
    s.interlace = interlace;
    auto picture = Decode(Format::kGif, thumbtest::MakeGif(s));
    ASSERT_TRUE(picture) << picture.error().message();
    const Bounds& b = (*picture)->bounds();
    EXPECT_EQ(b.min_x, 5);
    EXPECT_EQ(b.min_y, 4);
    EXPECT_EQ(b.max_x, 15);
    EXPECT_EQ(b.max_y, 12);
    auto colors = thumbtest::ReadAll(**picture);
    ASSERT_TRUE(colors) << colors.error().message();
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 15; ++x) {
        // ReadAll starts at 0,0, so it also covers the strip left of and above the frame, which
        // reads as the first palette entry. Inside, the pattern takes frame coordinates: point 7,5
        // is pixel(2, 1), which is 3.
        Color want = x < 5 || y < 4 ? Entry(s.colors[0]) : Entry(s.colors[s.pixel(x - 5, y - 4)]);
        EXPECT_EQ((*colors)[y * 15 + x], want) << x << "," << y;
      }
    }
  }
}

TEST(DecodeGif, TransparentIndexAndLocalMap) {
  thumbtest::GifRecipe s{.screenWidth = 4, .screenHeight = 1, .width = 4, .height = 1};
  s.colors = FourColours();
  s.localMap = true;
  // The clear pixel comes back with its colour zeroed too, not as 10, 20, 30 with alpha 0.
  s.transparent = 0;
  s.pixel = [](int x, int) { return static_cast<uint8_t>(x); };
  auto picture = Decode(Format::kGif, thumbtest::MakeGif(s));
  ASSERT_TRUE(picture) << picture.error().message();
  auto colors = thumbtest::ReadAll(**picture);
  ASSERT_TRUE(colors);
  EXPECT_EQ((*colors)[0], Rgba(0, 0, 0, 0));
  EXPECT_EQ((*colors)[2], Entry(s.colors[2]));
  // The first palette entry is the transparent one, and so is the out-of-range colour.
  EXPECT_EQ((*picture)->out_of_range(), Rgba(0, 0, 0, 0));
}

// ---- Errors ----

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Length must not exceed the size of bytes, as nothing checks it here.
Bytes Prefix(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

Bytes GifWithoutColourMap() {
  // Header, a 1x1 screen without a global map, and one 1x1 frame without a local map.
  return {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0,    0,    0, ',', 0,
          0,   0,   0,   1,   0,   1,   0, 0, 2, 2, 0x4c, 0x01, 0, ';'};
}

// These files must fail in Decode itself, before a row is asked for. The texts are compared in
// full, so a change in wording on the way from the library to the caller is noticed. In the JPEG
// message, 0x68 0x65 are the letters "he" of the text.
TEST(Decoders, HeaderErrorsCarryTheLibraryMessage) {
  struct Case {
    std::string name;
    Format format;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"gif_empty", Format::kGif, {}, "Failed to read from given file"},
      {"gif_not_gif", Format::kGif, Text("hello, world"), "Data is not in GIF format"},
      {"gif_no_map", Format::kGif, GifWithoutColourMap(), "Neither global nor local color map"},
      {"gif_no_image", Format::kGif, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'},
       "No Image Descriptor detected"},
      {"jpeg_empty", Format::kJpeg, {}, "Empty input file"},
      {"jpeg_not_jpeg", Format::kJpeg, Text("hello, world"),
       "Not a JPEG file: starts with 0x68 0x65"},
      {"jpeg_cut_in_header", Format::kJpeg, Prefix(thumbtest::MakeJpeg(PatternJpeg(8, 8)), 100),
       "Premature end of input file"},
      {"png_empty", Format::kPng, {}, "unexpected end of file"},
      {"png_not_png", Format::kPng, Text("hello, world"), "Not a PNG file"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto picture = Decode(test.format, test.bytes);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().message(), test.message);
  }
}

TEST(Decoders, ErrorsInRowsComeBackFromRow) {
  // Files cut after their headers: decoding the header works, reading the last row fails.
  struct Case {
    std::string name;
    Format format;
    Bytes whole;
    std::string message;
  } cases[] = {
      {"png", Format::kPng, thumbtest::MakePng(PatternPng(64, 64, false)),
       "unexpected end of file"},
      {"jpeg", Format::kJpeg, thumbtest::MakeJpeg(PatternJpeg(64, 64)),
       "Premature end of input file"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Half of the file is past its header, for a PNG the first 33 bytes, so opening works and the
    // end is met among the pixel data.
    auto picture = Decode(test.format, Prefix(test.whole, test.whole.size() / 2));
    ASSERT_TRUE(picture) << picture.error().message();
    // Announcing the row succeeds even though its data is missing. The error has to come from Row.
    ASSERT_TRUE((*picture)->Prepare(std::vector<int64_t>{63}));
    // Row 63 is the last of 64, so the decoder has to get through the whole picture and cannot
    // avoid the cut.
    auto row = (*picture)->Row(63);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), test.message);
    auto again = (*picture)->Row(63);  // the failure sticks; libpng and libjpeg are not re-entered
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), test.message);
  }
}

}  // namespace
}  // namespace thumbnail
