// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/colorProfile.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>

namespace thumbnail {

namespace {

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// sRGB's white point and primaries, as CIE x and y.
constexpr double kSrgbWhite[2] = {0.3127, 0.3290};
constexpr double kSrgbPrimaries[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
// A cHRM chunk stores each coordinate in units of 1/100000; writers round sRGB's differently.
constexpr double kChromaticityTolerance = 0.001;
// The 1/2.2 that files write as 45455 or 45454; within this its curve stays within 1/512 of 2.2's.
constexpr double kSrgbFileGamma = 1 / 2.2;
constexpr double kFileGammaTolerance = 0.002;

// sRGB's colorants adapted to D50, as ICC profiles store them.
constexpr double kSrgbColorants[3][3] = {{0.4360747, 0.2225045, 0.0139322},
                                         {0.3850649, 0.7168786, 0.0971045},
                                         {0.1430804, 0.0606169, 0.7141733}};
// sRGB profiles from different makers differ by their rounding; anything this close draws alike.
constexpr double kColorantTolerance = 0.002;
constexpr double kCurveTolerance = 1.0 / 512;

double SrgbCurve(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool IsSrgbCurve(cmsHPROFILE profile, cmsTagSignature tag) {
  auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
  if (curve == nullptr) return false;
  for (int i = 0; i <= 255; ++i) {
    double v = i / 255.0;
    if (std::fabs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v)) - SrgbCurve(v)) >
        kCurveTolerance) {
      return false;
    }
  }
  return true;
}

// A matrix-and-curves profile with sRGB's colorants and curves, or a grey one with its curve.
bool IsSrgb(cmsHPROFILE profile, bool gray) {
  if (gray) return IsSrgbCurve(profile, cmsSigGrayTRCTag);
  if (!cmsIsMatrixShaper(profile)) return false;
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int i = 0; i < 3; ++i) {
    auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorants[i]));
    if (xyz == nullptr) return false;
    const double got[3] = {xyz->X, xyz->Y, xyz->Z};
    for (int j = 0; j < 3; ++j) {
      if (std::fabs(got[j] - kSrgbColorants[i][j]) > kColorantTolerance) return false;
    }
    if (!IsSrgbCurve(profile, curves[i])) return false;
  }
  return true;
}

bool IsGrayLayout(RowLayout layout) {
  return layout == RowLayout::kGray8 || layout == RowLayout::kGray16 ||
         layout == RowLayout::kGrayAlpha8 || layout == RowLayout::kGrayAlpha16;
}

// Canvas colours are premultiplied; profiles describe the colour itself.
uint8_t Unpremultiply(uint8_t v, uint8_t alpha) {
  return static_cast<uint8_t>(std::min(255, (v * 255 + alpha / 2) / alpha));
}
uint8_t Premultiply(uint8_t v, uint8_t alpha) {
  return static_cast<uint8_t>((uint32_t{v} * 0x101 * alpha / 0xff) >> 8);
}

cmsToneCurve* SrgbToneCurve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

bool Near(const double got[2], const double want[2]) {
  return std::fabs(got[0] - want[0]) <= kChromaticityTolerance &&
         std::fabs(got[1] - want[1]) <= kChromaticityTolerance;
}

bool IsSrgbChromaticities(const PngColorChunks& chunks) {
  return Near(chunks.white, kSrgbWhite) && Near(chunks.red, kSrgbPrimaries[0]) &&
         Near(chunks.green, kSrgbPrimaries[1]) && Near(chunks.blue, kSrgbPrimaries[2]);
}

// A chromaticity inside the unit triangle, with room to divide by its y.
bool IsChromaticity(const double xy[2]) {
  return std::isfinite(xy[0]) && std::isfinite(xy[1]) && xy[0] >= 0 && xy[1] > 0 &&
         xy[0] + xy[1] <= 1;
}

std::vector<uint8_t> Serialized(cmsHPROFILE created) {
  Profile profile(created);
  cmsUInt32Number size = 0;
  if (profile == nullptr || !cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) {
    return {};
  }
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return {};
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::vector<uint8_t> ProfileOfPngChunks(const PngColorChunks& chunks, bool gray) {
  if (chunks.has_gamma && !(std::isfinite(chunks.gamma) && chunks.gamma > 0)) return {};
  const bool srgb_gamma =
      !chunks.has_gamma || std::fabs(chunks.gamma - kSrgbFileGamma) <= kFileGammaTolerance;
  const bool srgb_chromaticities =
      gray || !chunks.has_chromaticities || IsSrgbChromaticities(chunks);
  if (srgb_gamma && srgb_chromaticities) return {};

  cmsToneCurve* curve =
      chunks.has_gamma ? cmsBuildGamma(nullptr, 1 / chunks.gamma) : SrgbToneCurve();
  if (curve == nullptr) return {};
  cmsHPROFILE created = nullptr;
  if (gray) {
    created = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  } else {
    const double(*xy)[2] = kSrgbPrimaries;
    const double* white = kSrgbWhite;
    const double given[3][2] = {{chunks.red[0], chunks.red[1]},
                                {chunks.green[0], chunks.green[1]},
                                {chunks.blue[0], chunks.blue[1]}};
    if (chunks.has_chromaticities) {
      if (!IsChromaticity(chunks.white) || !IsChromaticity(given[0]) || !IsChromaticity(given[1]) ||
          !IsChromaticity(given[2])) {
        cmsFreeToneCurve(curve);
        return {};
      }
      xy = given;
      white = chunks.white;
    }
    cmsCIExyY white_point = {white[0], white[1], 1.0};
    cmsCIExyYTRIPLE primaries = {
        {xy[0][0], xy[0][1], 1.0}, {xy[1][0], xy[1][1], 1.0}, {xy[2][0], xy[2][1], 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    // Refused (null) when the primaries make no invertible matrix.
    created = cmsCreateRGBProfile(&white_point, &primaries, curves);
  }
  cmsFreeToneCurve(curve);
  return Serialized(created);
}

void SrgbTransform::TransformDeleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

std::unique_ptr<SrgbTransform> SrgbTransform::For(std::span<const uint8_t> profile,
                                                  RowLayout layout) {
  if (profile.empty()) return nullptr;
  Profile source(
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (source == nullptr) return nullptr;
  // The header's field as a number: a file may hold any value there, not only the named ones.
  const uint32_t space = cmsGetColorSpace(source.get());
  Input input;
  cmsUInt32Number format;
  if (layout == RowLayout::kCMYK8 || layout == RowLayout::kInvertedCMYK8) {
    input = Input::kCmyk;
    format = TYPE_CMYK_8;  // ink amounts, 0 for none: the inverted layout is read back upright
    if (space != cmsSigCmykData) return nullptr;
  } else if (IsGrayLayout(layout)) {
    input = Input::kGray;
    format = TYPE_GRAY_8;
    if (space != cmsSigGrayData) return nullptr;
  } else {
    input = Input::kRgb;
    format = TYPE_RGB_8;
    if (space != cmsSigRgbData) return nullptr;
  }
  if (input != Input::kCmyk && IsSrgb(source.get(), input == Input::kGray)) return nullptr;

  Profile srgb(cmsCreate_sRGBProfile());
  if (srgb == nullptr) return nullptr;
  // Little CMS's optimised grey transforms interpolate between a few points of the curve, a dozen
  // levels off in the dark tones of a steep one; grey takes its 256 levels worked out exactly.
  const cmsUInt32Number flags =
      input == Input::kGray ? cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE : cmsFLAGS_NOCACHE;
  cmsHTRANSFORM transform =
      cmsCreateTransform(source.get(), format, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, flags);
  if (transform == nullptr) return nullptr;
  std::unique_ptr<SrgbTransform> result(new SrgbTransform(input, transform));
  if (input == Input::kGray) {
    uint8_t levels[256];
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<uint8_t>(i);
    result->gray_levels_ = std::make_unique<uint8_t[]>(256 * 3);
    cmsDoTransform(transform, levels, result->gray_levels_.get(), 256);
  }
  return result;
}

void SrgbTransform::Convert(uint8_t* pixels, int64_t count) {
  if (count <= 0) return;
  if (count > capacity_) {
    in_ = std::make_unique<uint8_t[]>(static_cast<size_t>(count) * 4);
    out_ = std::make_unique<uint8_t[]>(static_cast<size_t>(count) * 3);
    capacity_ = count;
  }
  const int in_bytes = input_ == Input::kCmyk ? 4 : input_ == Input::kGray ? 1 : 3;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* p = pixels + i * 4;
    uint8_t* in = in_.get() + i * in_bytes;
    if (input_ == Input::kCmyk) {
      std::copy(p, p + 4, in);
      continue;
    }
    uint8_t alpha = p[3];
    for (int c = 0; c < in_bytes; ++c) {
      in[c] = alpha == 255 ? p[c] : alpha == 0 ? 0 : Unpremultiply(p[c], alpha);
    }
  }
  if (gray_levels_ != nullptr) {
    for (int64_t i = 0; i < count; ++i) {
      std::copy_n(gray_levels_.get() + in_[i] * 3, 3, out_.get() + i * 3);
    }
  } else {
    cmsDoTransform(transform_.get(), in_.get(), out_.get(), static_cast<cmsUInt32Number>(count));
  }
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* p = pixels + i * 4;
    const uint8_t* out = out_.get() + i * 3;
    uint8_t alpha = input_ == Input::kCmyk ? 255 : p[3];
    for (int c = 0; c < 3; ++c) p[c] = alpha == 255 ? out[c] : Premultiply(out[c], alpha);
    p[3] = alpha;
  }
}

}  // namespace thumbnail
