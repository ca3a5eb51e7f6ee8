// SPDX-License-Identifier: GPL-3.0-or-later
// Colour profiles: pictures tagged with a wide-gamut ICC profile, or PNG pictures whose gAMA and
// cHRM chunks say other than sRGB, are drawn in sRGB; sRGB-tagged pictures (by profile, chunk or
// the usual gamma of 1/2.2) and profiles that cannot be used leave every byte as an untagged
// picture has it.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/thumbnail/image_testutil.h"
#include "tests/thumbnail/profile_testutil.h"
#include "thumbnail/draw/drawCanvas.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::Decode;
using thumbtest::Format;
using thumbtest::OneTableProfile;
using thumbtest::SaveProfile;

cmsToneCurve* SrgbToneCurve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

// Display P3: DCI-P3 primaries, the D65 white and sRGB's curve, as phones tag their photos.
Bytes DisplayP3() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsToneCurve* curve = SrgbToneCurve();
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

Bytes Srgb() { return SaveProfile(cmsCreate_sRGBProfile()); }

// sRGB as other makers write it: the curve as a table of 1024 entries, the colorants as the
// primaries give them, so that converting it to Little CMS's own sRGB is not exact.
Bytes TabulatedSrgb() {
  std::vector<cmsUInt16Number> table(1024);
  for (size_t i = 0; i < table.size(); ++i) {
    double v = static_cast<double>(i) / (table.size() - 1);
    double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535));
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 1024, table.data());
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

// A CMYK printer profile whose inks print as the plain CMYK-to-RGB rule would show them, but with
// red and blue exchanged: pictures drawn through it differ plainly from those drawn without.
std::array<double, 3> SwappedInkColour(const double ink[4]) {
  double white = 1 - ink[3];
  return {(1 - ink[2]) * white, (1 - ink[1]) * white, (1 - ink[0]) * white};
}

Bytes SwappedCmyk() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
  auto sampler = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> int {
    double ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = in[i] / 65535.0;
    std::array<double, 3> rgb = SwappedInkColour(ink);
    cmsCIELab colour;
    cmsDoTransform(cargo, rgb.data(), &colour, 1);
    cmsFloat2LabEncodedV2(out, &colour);
    return 1;
  };
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(table, sampler, toLab, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
  cmsDeleteTransform(toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return OneTableProfile(cmsSigOutputClass, cmsSigCmykData, cmsSigLabData, pipeline);
}

double SrgbDecode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double SrgbEncode(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The sRGB colour of a colour with Display P3's primaries, by the published P3-to-sRGB matrix on
// linear light; the samples are decoded by `decode`, sRGB's curve as Display P3 has it.
std::array<double, 3> P3InSrgb(const std::array<uint8_t, 3>& p3,
                               double (*decode)(double) = SrgbDecode) {
  static constexpr double kMatrix[3][3] = {{1.2249401, -0.2249404, 0.0},
                                           {-0.0420569, 1.0420571, 0.0},
                                           {-0.0196376, -0.0786361, 1.0982735}};
  std::array<double, 3> out;
  for (int i = 0; i < 3; ++i) {
    double linear = 0;
    for (int j = 0; j < 3; ++j) linear += kMatrix[i][j] * decode(p3[j] / 255.0);
    out[i] = 255 * SrgbEncode(linear);
  }
  return out;
}

// Four vertical stripes, 8 pixels each, of colours inside both gamuts.
constexpr std::array<std::array<uint8_t, 3>, 4> kStripes = {
    {{200, 60, 60}, {110, 170, 100}, {70, 90, 200}, {230, 200, 120}}};
constexpr int kW = 32, kH = 8;

void FillStripes(int, uint8_t* out) {
  for (int x = 0; x < kW; ++x) std::memcpy(out + x * 3, kStripes[x / 8].data(), 3);
}

// Every level of each channel somewhere in 256 x 16 pixels.
void FillGradient(int y, uint8_t* out) {
  for (int x = 0; x < 256; ++x) {
    uint8_t rgb[3] = {static_cast<uint8_t>(x), static_cast<uint8_t>(255 - x),
                      static_cast<uint8_t>(x * 7 + y * 16)};
    std::memcpy(out + x * 3, rgb, 3);
  }
}

// ---- PNG colour chunks, put before the image data unless told otherwise ----

using Chunks = std::vector<std::pair<std::string, Bytes>>;

Bytes WithChunks(Bytes png, const Chunks& chunks,
                 thumbtest::ChunkPlace place = thumbtest::ChunkPlace::kBeforeImageData) {
  for (const auto& [type, data] : chunks) png = thumbtest::WithPngChunk(png, type, data, place);
  return png;
}

// Numbers as the chunks store them: four bytes, big-endian, in units of 1/100000.
Bytes Fixed(std::initializer_list<double> values) {
  Bytes out;
  for (double value : values) {
    uint32_t v = static_cast<uint32_t>(std::lround(value * 100000));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  return out;
}

std::pair<std::string, Bytes> Gama(double gamma) { return {"gAMA", Fixed({gamma})}; }
std::pair<std::string, Bytes> SrgbChunk() { return {"sRGB", Bytes{0}}; }
// Display P3's white point and primaries, and sRGB's.
std::pair<std::string, Bytes> P3Chrm() {
  return {"cHRM", Fixed({0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060})};
}
std::pair<std::string, Bytes> SrgbChrm() {
  return {"cHRM", Fixed({0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06})};
}

Bytes GradientPng(Bytes icc) {
  thumbtest::PngRecipe recipe{.width = 256, .height = 16, .colorType = PNG_COLOR_TYPE_RGB};
  recipe.fill = FillGradient;
  recipe.icc = std::move(icc);
  return thumbtest::MakePng(recipe);
}

Bytes StripesJpeg(Bytes icc) {
  thumbtest::JpegRecipe recipe{.width = kW, .height = kH, .lumaH = 1, .lumaV = 1, .quality = 100};
  recipe.fill = FillStripes;
  recipe.icc = std::move(icc);
  return thumbtest::MakeJpeg(recipe);
}

Bytes StripesPng(Bytes icc) {
  thumbtest::PngRecipe recipe{.width = kW, .height = kH, .colorType = PNG_COLOR_TYPE_RGB};
  recipe.fill = FillStripes;
  recipe.icc = std::move(icc);
  return thumbtest::MakePng(recipe);
}

// The stripes half transparent: the profile converts the colour, not its premultiplied form.
Bytes HalfTransparentStripesPng(Bytes icc) {
  thumbtest::PngRecipe recipe{.width = kW, .height = kH, .colorType = PNG_COLOR_TYPE_RGB_ALPHA};
  recipe.fill = [](int, uint8_t* out) {
    for (int x = 0; x < kW; ++x) {
      std::memcpy(out + x * 4, kStripes[x / 8].data(), 3);
      out[x * 4 + 3] = 128;
    }
  };
  recipe.icc = std::move(icc);
  return thumbtest::MakePng(recipe);
}

Canvas Draw(Format format, const Bytes& file, ScaleFormat sfmt = ScaleBlend4) {
  auto picture = Decode(format, file);
  EXPECT_TRUE(picture) << picture.error().message();
  auto canvas = DrawCanvas((*picture)->bounds().max_x, (*picture)->bounds().max_y, sfmt, **picture);
  EXPECT_TRUE(canvas) << canvas.error().message();
  return *canvas;
}

const uint8_t* PixelAt(const Canvas& canvas, int x, int y) {
  return canvas.pixels.data() + (y * canvas.width + x) * 4;
}

TEST(ColorProfile, DisplayP3IsDrawnInSrgb) {
  // Within 3 levels of the exact rendering: the JPEG's Y'CbCr rounding and Little CMS's 8-bit
  // tables each move a channel by a level or so.
  constexpr double kTolerance = 3;
  struct Case {
    std::string name;
    Format format;
    Bytes tagged, untagged;
    uint8_t alpha = 255;
  } cases[] = {{"jpeg", Format::kJpeg, StripesJpeg(DisplayP3()), StripesJpeg({})},
               {"png", Format::kPng, StripesPng(DisplayP3()), StripesPng({})},
               {"png_half_transparent", Format::kPng, HalfTransparentStripesPng(DisplayP3()),
                HalfTransparentStripesPng({}), 128}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Canvas tagged = Draw(test.format, test.tagged);
    Canvas untagged = Draw(test.format, test.untagged);
    for (int stripe = 0; stripe < 4; ++stripe) {
      SCOPED_TRACE("stripe " + std::to_string(stripe));
      const int x = stripe * 8 + 4;
      const uint8_t* got = PixelAt(tagged, x, 4);
      const uint8_t* plain = PixelAt(untagged, x, 4);
      std::array<double, 3> want = P3InSrgb(kStripes[stripe]);
      int moved = 0;
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(got[c], want[c] * test.alpha / 255, kTolerance) << "channel " << c;
        moved = std::max(moved, std::abs(got[c] - plain[c]));
      }
      EXPECT_EQ(got[3], test.alpha);
      // The untagged picture keeps the P3 numbers, visibly off.
      EXPECT_GE(moved, 6 * test.alpha / 255);
    }
  }
}

// An APP2 "ICC_PROFILE" chunk: the name, the chunk's number from 1, the number of chunks, the data.
Bytes IccChunk(int sequence, int count, const Bytes& data) {
  Bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  chunk.push_back(static_cast<uint8_t>(sequence));
  chunk.push_back(static_cast<uint8_t>(count));
  chunk.resize(chunk.size() + data.size());
  std::memcpy(chunk.data() + 14, data.data(), data.size());
  return chunk;
}

TEST(ColorProfile, JpegChunksJoinInSequenceOrder) {
  const Bytes profile = DisplayP3();
  const size_t third = profile.size() / 3;
  const Bytes parts[3] = {Bytes(profile.begin(), profile.begin() + third),
                          Bytes(profile.begin() + third, profile.begin() + 2 * third),
                          Bytes(profile.begin() + 2 * third, profile.end())};
  auto chunks = [&](std::vector<std::pair<int, int>> order) {
    std::vector<Bytes> app2;
    for (auto [sequence, count] : order)
      app2.push_back(IccChunk(sequence, count, parts[sequence - 1]));
    return app2;
  };
  auto draw = [&](std::vector<Bytes> app2) {
    thumbtest::JpegRecipe recipe{.width = kW, .height = kH, .lumaH = 1, .lumaV = 1, .quality = 100};
    recipe.fill = FillStripes;
    recipe.app2 = std::move(app2);
    return Draw(Format::kJpeg, thumbtest::MakeJpeg(recipe)).pixels;
  };
  const auto converted = Draw(Format::kJpeg, StripesJpeg(profile)).pixels;
  const auto untagged = Draw(Format::kJpeg, StripesJpeg({})).pixels;
  ASSERT_NE(converted, untagged);
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> order;  // sequence number and count of each chunk
    bool usable;
  } cases[] = {
      {"in_order", {{1, 3}, {2, 3}, {3, 3}}, true},
      {"out_of_order", {{3, 3}, {1, 3}, {2, 3}}, true},
      {"one_missing", {{1, 3}, {3, 3}}, false},
      {"one_twice", {{1, 3}, {2, 3}, {2, 3}, {3, 3}}, false},
      {"counts_disagree", {{1, 3}, {2, 4}, {3, 3}}, false},
      {"number_past_the_count", {{1, 2}, {3, 2}}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(draw(chunks(test.order)), test.usable ? converted : untagged);
  }
}

TEST(ColorProfile, AdobeCmykGoesThroughItsProfile) {
  // Ink amounts at the profile's grid points: cyan, magenta, yellow, and a half black.
  constexpr uint8_t kInks[4][4] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 128}};
  thumbtest::JpegRecipe recipe = thumbtest::CmykJpeg(kW, kH);
  recipe.fill = [&](int, uint8_t* out) {
    // libjpeg marks CMYK files as Adobe does, so the file stores 255 minus each ink.
    for (int x = 0; x < kW; ++x) {
      for (int i = 0; i < 4; ++i) out[x * 4 + i] = static_cast<uint8_t>(255 - kInks[x / 8][i]);
    }
  };
  Canvas plain = Draw(Format::kJpeg, thumbtest::MakeJpeg(recipe));
  recipe.icc = SwappedCmyk();
  Canvas profiled = Draw(Format::kJpeg, thumbtest::MakeJpeg(recipe));
  for (int stripe = 0; stripe < 4; ++stripe) {
    SCOPED_TRACE("stripe " + std::to_string(stripe));
    double ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = kInks[stripe][i] / 255.0;
    std::array<double, 3> want = SwappedInkColour(ink);
    const uint8_t* got = PixelAt(profiled, stripe * 8 + 4, 4);
    const uint8_t* without = PixelAt(plain, stripe * 8 + 4, 4);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c], 255 * want[c], 4) << "channel " << c;
      // Without the profile the present rule: red and blue where they belong.
      EXPECT_NEAR(without[c], 255 * want[2 - c], 4) << "channel " << c;
    }
    EXPECT_EQ(got[3], 255);
  }
}

Bytes GreyGradientPng() {
  thumbtest::PngRecipe recipe{.width = 256, .height = 4, .colorType = PNG_COLOR_TYPE_GRAY};
  recipe.fill = [](int, uint8_t* out) {
    for (int x = 0; x < 256; ++x) out[x] = static_cast<uint8_t>(x);
  };
  return thumbtest::MakePng(recipe);
}

TEST(ColorProfile, PngGammaAndChromaticitiesAreDrawnInSrgb) {
  // The tolerance of the embedded profiles: Little CMS's 8-bit tables move a channel by a level
  // or so.
  constexpr double kTolerance = 3;
  auto linear = [](const uint8_t* v) {
    std::array<double, 3> out;
    for (int c = 0; c < 3; ++c) out[c] = 255 * SrgbEncode(v[c] / 255.0);
    return out;
  };
  auto p3 = [](const uint8_t* v) { return P3InSrgb({v[0], v[1], v[2]}); };
  auto p3_gamma_22 = [](const uint8_t* v) {
    return P3InSrgb({v[0], v[1], v[2]}, [](double x) { return std::pow(x, 1 / 0.45455); });
  };
  struct Case {
    std::string name;
    Bytes untagged;
    Chunks chunks;
    std::function<std::array<double, 3>(const uint8_t* untagged)> want;
  } cases[] = {
      // Linear light, every level of each channel: the dark tones brighten most.
      {"gama_1", GradientPng({}), {Gama(1.0)}, linear},
      {"gama_1_grey", GreyGradientPng(), {Gama(1.0)}, linear},
      // Wide primaries with the usual gamma, and without a gAMA chunk (sRGB's curve then).
      {"gama_1_over_2.2_p3_chrm", StripesPng({}), {Gama(0.45455), P3Chrm()}, p3_gamma_22},
      {"p3_chrm_alone", StripesPng({}), {P3Chrm()}, p3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Canvas tagged = Draw(Format::kPng, WithChunks(test.untagged, test.chunks));
    Canvas untagged = Draw(Format::kPng, test.untagged);
    ASSERT_EQ(tagged.pixels.size(), untagged.pixels.size());
    double worst = 0;
    int moved = 0;
    for (size_t i = 0; i < untagged.pixels.size(); i += 4) {
      const uint8_t* got = &tagged.pixels[i];
      const uint8_t* plain = &untagged.pixels[i];
      std::array<double, 3> want = test.want(plain);
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::fabs(got[c] - want[c]));
        moved = std::max(moved, std::abs(got[c] - plain[c]));
      }
      ASSERT_EQ(got[3], 255);
    }
    EXPECT_LE(worst, kTolerance);
    EXPECT_GE(moved, 6);
  }
}

TEST(ColorProfile, SrgbTaggedAndUnusableProfilesKeepEveryByte) {
  cmsToneCurve* curve = SrgbToneCurve();
  Bytes grey = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  Bytes truncated = DisplayP3();
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string name;
    Format format;
    Bytes tagged, untagged;
  } cases[] = {
      {"srgb_jpeg", Format::kJpeg, StripesJpeg(Srgb()), StripesJpeg({})},
      {"srgb_png", Format::kPng, GradientPng(Srgb()), GradientPng({})},
      {"tabulated_srgb_png", Format::kPng, GradientPng(TabulatedSrgb()), GradientPng({})},
      {"not_a_profile", Format::kJpeg, StripesJpeg(Bytes(400, 'x')), StripesJpeg({})},
      {"truncated_profile", Format::kJpeg, StripesJpeg(truncated), StripesJpeg({})},
      {"grey_profile_on_colour", Format::kJpeg, StripesJpeg(grey), StripesJpeg({})},
      // PNG chunks that say sRGB, or come after the stronger ones or after the image data.
      {"srgb_chunk_png", Format::kPng, WithChunks(GradientPng({}), {SrgbChunk()}), GradientPng({})},
      {"srgb_chunk_beside_gama_1_png", Format::kPng,
       WithChunks(GradientPng({}), {SrgbChunk(), Gama(1.0)}), GradientPng({})},
      {"gama_1_over_2.2_png", Format::kPng, WithChunks(GradientPng({}), {Gama(0.45455)}),
       GradientPng({})},
      {"gama_1_over_2.2_srgb_chrm_png", Format::kPng,
       WithChunks(GradientPng({}), {Gama(0.45454), SrgbChrm()}), GradientPng({})},
      {"gama_1_over_2.2_grey_png", Format::kPng, WithChunks(GreyGradientPng(), {Gama(0.45455)}),
       GreyGradientPng()},
      {"srgb_profile_beside_gama_1_png", Format::kPng, WithChunks(GradientPng(Srgb()), {Gama(1.0)}),
       GradientPng({})},
      {"gama_1_after_the_image_data_png", Format::kPng,
       WithChunks(GradientPng({}), {Gama(1.0)}, thumbtest::ChunkPlace::kAfterImageData),
       GradientPng({})},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (ScaleFormat sfmt : {ScaleNearest, ScaleBlend4}) {
      EXPECT_EQ(Draw(test.format, test.tagged, sfmt).pixels,
                Draw(test.format, test.untagged, sfmt).pixels);
    }
  }
}

}  // namespace
}  // namespace thumbnail
