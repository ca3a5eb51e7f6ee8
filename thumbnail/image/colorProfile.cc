// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/colorProfile.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "thumbnail/image/premultiplied.h"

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

}  // namespace

// What Little CMS holds for one transform, counted by the allocator of its context. Blocks are
// measured by the allocator's own size of them, so that a block the library made before the
// counting began cannot make the count wrong by more than itself.
struct LcmsAccount {
  uint64_t limit = 0;
  uint64_t held = 0;
  bool refused = false;  // an allocation was refused for want of room
};

namespace {

LcmsAccount* AccountOf(cmsContext context) {
  return static_cast<LcmsAccount*>(cmsGetContextUserData(context));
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

namespace {

void Forget(LcmsAccount* account, void* block) {
  if (account == nullptr || block == nullptr) return;
  account->held -= std::min<uint64_t>(account->held, malloc_usable_size(block));
}

void* CountedMalloc(cmsContext context, cmsUInt32Number size) {
  LcmsAccount* account = AccountOf(context);
  if (account != nullptr && size > account->limit - std::min(account->limit, account->held)) {
    account->refused = true;
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block != nullptr && account != nullptr) account->held += malloc_usable_size(block);
  return block;
}

void CountedFree(cmsContext context, void* block) {
  Forget(AccountOf(context), block);
  std::free(block);
}

void* CountedRealloc(cmsContext context, void* block, cmsUInt32Number size) {
  LcmsAccount* account = AccountOf(context);
  const uint64_t before = block != nullptr ? malloc_usable_size(block) : 0;
  const uint64_t others = account != nullptr ? account->held - std::min(account->held, before) : 0;
  if (account != nullptr && size > account->limit - std::min(account->limit, others)) {
    account->refused = true;
    return nullptr;
  }
  void* grown = std::realloc(block, size);
  if (grown != nullptr && account != nullptr) account->held = others + malloc_usable_size(grown);
  return grown;
}

cmsPluginMemHandler kCountedMemory = {
    {cmsPluginMagicNumber, 2000, cmsPluginMemHandlerSig, nullptr},
    CountedMalloc,
    CountedFree,
    CountedRealloc,
    nullptr,
    nullptr,
    nullptr,
};

// Little CMS's copy of the profile, its tags as read and the pipelines it builds from them while
// it makes the transform peak at five times a profile of 16-bit tables (a 16 MB table profile,
// the most a JPEG carries, at 82 MB); twice that leaves room for 8-bit tables, which widen to 16
// bits. Beside it what every transform holds: the sRGB profile and the transform's own tables.
constexpr uint64_t kBytesPerProfileByte = 10;
constexpr uint64_t kTransformBytes = uint64_t{1} << 20;

}  // namespace

SrgbTransform::SrgbTransform(Input input, std::unique_ptr<LcmsAccount> account,
                             std::unique_ptr<void, ContextDeleter> context, void* transform)
    : input_(input),
      account_(std::move(account)),
      context_(std::move(context)),
      transform_(transform) {}

SrgbTransform::~SrgbTransform() = default;

uint64_t SrgbTransform::BytesFor(uint64_t profile_bytes) {
  if (profile_bytes == 0) return 0;
  return kTransformBytes + kBytesPerProfileByte * profile_bytes;
}

void SrgbTransform::TransformDeleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

void SrgbTransform::ContextDeleter::operator()(void* context) const {
  cmsDeleteContext(static_cast<cmsContext>(context));
}

base::Result<std::unique_ptr<SrgbTransform>> SrgbTransform::For(std::span<const uint8_t> profile,
                                                                RowLayout layout) {
  if (profile.empty()) return nullptr;
  auto account = std::make_unique<LcmsAccount>();
  account->limit = BytesFor(profile.size());
  std::unique_ptr<void, ContextDeleter> context(cmsCreateContext(&kCountedMemory, account.get()));
  if (context == nullptr) return nullptr;
  const base::Error too_large("Colour profile needs too much memory to convert");
  Profile source(cmsOpenProfileFromMemTHR(static_cast<cmsContext>(context.get()), profile.data(),
                                          static_cast<cmsUInt32Number>(profile.size())));
  if (account->refused) return base::Fail(too_large);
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
  const bool is_srgb = input != Input::kCmyk && IsSrgb(source.get(), input == Input::kGray);
  if (account->refused) return base::Fail(too_large);
  if (is_srgb) return nullptr;

  Profile srgb(cmsCreate_sRGBProfileTHR(static_cast<cmsContext>(context.get())));
  // Little CMS's optimised grey transforms interpolate between a few points of the curve, a dozen
  // levels off in the dark tones of a steep one; grey takes its 256 levels worked out exactly.
  const cmsUInt32Number flags =
      input == Input::kGray ? cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE : cmsFLAGS_NOCACHE;
  cmsHTRANSFORM transform =
      srgb == nullptr
          ? nullptr
          : cmsCreateTransformTHR(static_cast<cmsContext>(context.get()), source.get(), format,
                                  srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, flags);
  if (account->refused) {
    if (transform != nullptr) cmsDeleteTransform(transform);
    return base::Fail(too_large);
  }
  if (transform == nullptr) return nullptr;
  std::unique_ptr<SrgbTransform> result(
      new SrgbTransform(input, std::move(account), std::move(context), transform));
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
      in[c] = Unpremultiply(p[c], alpha, Rounding::kNearest);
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
