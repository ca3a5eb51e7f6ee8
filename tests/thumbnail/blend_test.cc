// SPDX-License-Identifier: GPL-3.0-or-later
// Blend and the canvas conversion of every colour kind.
#include <gtest/gtest.h>

#include <string>

#include "thumbnail/draw/blendcolor.h"
#include "thumbnail/image/image.h"

namespace thumbnail {
namespace {

// Builds a test colour from as few channel values as its kind needs: one for grey, three for
// YCbCr, four for the rest. Channels left out are zero, so an input and its expected result agree
// in them as well.
Color C(ColorKind kind, uint16_t c0, uint16_t c1 = 0, uint16_t c2 = 0, uint16_t c3 = 0) {
  return Color{kind, {c0, c1, c2, c3}};
}

// The averages round down channel by channel, alpha included: 255 and 254 give 509 / 2 = 254, and
// alphas 3 and 4 give 3. In the mixed case the second colour is premultiplied first: 200, 100, 50
// at alpha 128 become 100, 50, 25, and averaging with 100, 100, 100, 255 gives 100, 75, 62, 191.
TEST(Blend, AveragesOnlyPremultipliedRgbaAndYCbCr) {
  struct Case {
    std::string name;
    // The order of a and b matters: the result has the kind of a, and swapping an RGBA and an
    // NRGBA colour turns an average into a plain copy of the first.
    Color a, b, want;
  } cases[] = {
      {"red_blue", C(ColorKind::kRGBA, 255, 0, 0, 255), C(ColorKind::kRGBA, 0, 0, 255, 255),
       C(ColorKind::kRGBA, 127, 0, 127, 255)},
      {"red_transparent", C(ColorKind::kRGBA, 255, 0, 0, 255), C(ColorKind::kRGBA, 0, 0, 0, 0),
       C(ColorKind::kRGBA, 127, 0, 0, 127)},
      {"truncating_halves", C(ColorKind::kRGBA, 255, 0, 1, 3), C(ColorKind::kRGBA, 254, 1, 0, 4),
       C(ColorKind::kRGBA, 254, 0, 0, 3)},
      {"ycbcr", C(ColorKind::kYCbCr, 16, 128, 128), C(ColorKind::kYCbCr, 235, 128, 128),
       C(ColorKind::kYCbCr, 125, 128, 128)},
      {"ycbcr_chroma", C(ColorKind::kYCbCr, 0, 255, 1), C(ColorKind::kYCbCr, 1, 0, 2),
       C(ColorKind::kYCbCr, 0, 127, 1)},
      // Every other kind gives the first colour, whatever the second.
      {"nrgba", C(ColorKind::kNRGBA, 10, 20, 30, 40), C(ColorKind::kNRGBA, 50, 60, 70, 80),
       C(ColorKind::kNRGBA, 10, 20, 30, 40)},
      {"grey", C(ColorKind::kGray, 10), C(ColorKind::kGray, 200), C(ColorKind::kGray, 10)},
      {"grey16", C(ColorKind::kGray16, 1000), C(ColorKind::kGray16, 3),
       C(ColorKind::kGray16, 1000)},
      {"rgba64", C(ColorKind::kRGBA64, 1, 2, 3, 4), C(ColorKind::kRGBA64, 9, 9, 9, 9),
       C(ColorKind::kRGBA64, 1, 2, 3, 4)},
      {"nrgba64", C(ColorKind::kNRGBA64, 1, 2, 3, 4), C(ColorKind::kNRGBA64, 9, 9, 9, 9),
       C(ColorKind::kNRGBA64, 1, 2, 3, 4)},
      {"cmyk", C(ColorKind::kCMYK, 1, 2, 3, 4), C(ColorKind::kCMYK, 9, 9, 9, 9),
       C(ColorKind::kCMYK, 1, 2, 3, 4)},
      {"nrgba_then_rgba", C(ColorKind::kNRGBA, 10, 20, 30, 40), C(ColorKind::kRGBA, 0, 0, 0, 0),
       C(ColorKind::kNRGBA, 10, 20, 30, 40)},
      {"no_colour", Color{}, C(ColorKind::kRGBA, 1, 2, 3, 4), Color{}},
      // Mixed kinds: the second colour is taken as the canvas would store it.
      {"rgba_then_nrgba", C(ColorKind::kRGBA, 100, 100, 100, 255),
       C(ColorKind::kNRGBA, 200, 100, 50, 128), C(ColorKind::kRGBA, 100, 75, 62, 191)},
      {"rgba_then_no_colour", C(ColorKind::kRGBA, 1, 2, 3, 4), Color{},
       C(ColorKind::kRGBA, 1, 2, 3, 4)},
      {"ycbcr_then_rgba", C(ColorKind::kYCbCr, 1, 2, 3), C(ColorKind::kRGBA, 9, 9, 9, 9),
       C(ColorKind::kYCbCr, 1, 2, 3)},
  };
  for (const Case& test : cases) {
    // A mismatch is reported under the case's name and the remaining cases still run.
    EXPECT_EQ(Blend(test.a, test.b), test.want) << test.name;
  }
}

// Sixteen-bit kinds keep the high byte, after premultiplying where alpha is separate: 32768 at
// alpha 32768 comes to about 16384, stored as 64. For CMYK, black scales what the inks leave: 255
// * (255 - 128) / 255 = 127.
TEST(ToCanvas, EachKindByItsOwnRule) {
  struct Case {
    std::string name;
    Color color;
    // Red, green, blue and alpha as stored, colour already multiplied by alpha; kinds without an
    // alpha channel come out at 255.
    std::array<uint8_t, 4> want;
  } cases[] = {
      {"rgba_unchanged", C(ColorKind::kRGBA, 1, 2, 3, 4), {1, 2, 3, 4}},
      {"ycbcr_white", C(ColorKind::kYCbCr, 255, 128, 128), {255, 255, 255, 255}},
      {"ycbcr_grey", C(ColorKind::kYCbCr, 16, 128, 128), {16, 16, 16, 255}},
      // Red clamps high, blue clamps low, green is in range.
      {"ycbcr_clamped", C(ColorKind::kYCbCr, 128, 0, 255), {255, 81, 0, 255}},
      {"ycbcr_zero", C(ColorKind::kYCbCr, 0, 0, 0), {0, 135, 0, 255}},
      {"nrgba_premultiplied", C(ColorKind::kNRGBA, 200, 100, 50, 128), {100, 50, 25, 128}},
      {"nrgba_opaque", C(ColorKind::kNRGBA, 200, 100, 50, 255), {200, 100, 50, 255}},
      {"nrgba_transparent", C(ColorKind::kNRGBA, 200, 100, 50, 0), {0, 0, 0, 0}},
      {"rgba64_high_bytes",
       C(ColorKind::kRGBA64, 0x1234, 0x5678, 0x9abc, 0xffff),
       {0x12, 0x56, 0x9a, 0xff}},
      {"nrgba64_premultiplied", C(ColorKind::kNRGBA64, 65535, 0, 32768, 32768), {128, 0, 64, 128}},
      {"grey", C(ColorKind::kGray, 77), {77, 77, 77, 255}},
      {"grey16_high_byte", C(ColorKind::kGray16, 0xabcd), {0xab, 0xab, 0xab, 255}},
      {"cmyk_no_ink", C(ColorKind::kCMYK, 0, 0, 0, 0), {255, 255, 255, 255}},
      {"cmyk_cyan", C(ColorKind::kCMYK, 255, 0, 0, 0), {0, 255, 255, 255}},
      {"cmyk_half_black", C(ColorKind::kCMYK, 0, 0, 0, 128), {127, 127, 127, 255}},
  };
  for (const Case& test : cases) {
    // No expected result contains a 9, so a byte that the conversion failed to write shows up as a
    // mismatch.
    uint8_t out[4] = {9, 9, 9, 9};
    ASSERT_TRUE(ToCanvas(test.color, out)) << test.name;
    // Copied into a std::array so that the four bytes compare by value.
    EXPECT_EQ((std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]}), test.want) << test.name;
  }
  uint8_t untouched[4] = {9, 9, 9, 9};
  // A default-made colour has nothing to store: the call returns false and the 9 put there
  // beforehand remains.
  EXPECT_FALSE(ToCanvas(Color{}, untouched));
  EXPECT_EQ(untouched[0], 9);
}

}  // namespace
}  // namespace thumbnail
