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

}  // namespace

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
  cmsHTRANSFORM transform = cmsCreateTransform(source.get(), format, srgb.get(), TYPE_RGB_8,
                                               INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  if (transform == nullptr) return nullptr;
  return std::unique_ptr<SrgbTransform>(new SrgbTransform(input, transform));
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
  cmsDoTransform(transform_.get(), in_.get(), out_.get(), static_cast<cmsUInt32Number>(count));
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* p = pixels + i * 4;
    const uint8_t* out = out_.get() + i * 3;
    uint8_t alpha = input_ == Input::kCmyk ? 255 : p[3];
    for (int c = 0; c < 3; ++c) p[c] = alpha == 255 ? out[c] : Premultiply(out[c], alpha);
    p[3] = alpha;
  }
}

}  // namespace thumbnail
