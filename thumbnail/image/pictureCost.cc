// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/pictureCost.h"

#include <algorithm>

#include "base/saturating.h"
#include "thumbnail/image/colorProfile.h"

namespace thumbnail {

namespace {

using base::SaturatingAdd;
using base::SaturatingMultiply;

// What every still render holds whatever its source: the quantizer's histogram and tables, the
// encoder's buffers, the decoder's state.
constexpr uint64_t kRenderOverhead = uint64_t{4} << 20;

// The canvas, the quantizer's copy of it, the remapped indices and the encoded picture, beside
// what every still render holds.
uint64_t BoxBytes(int64_t box_width, int64_t box_height) {
  const uint64_t box = SaturatingMultiply(static_cast<uint64_t>(std::max<int64_t>(box_width, 0)),
                                          static_cast<uint64_t>(std::max<int64_t>(box_height, 0)));
  return SaturatingAdd(SaturatingMultiply(box, 16), kRenderOverhead);
}

}  // namespace

uint64_t StillRenderBytes(const Picture& picture, int64_t box_width, int64_t box_height) {
  const uint64_t decoding = picture.DecodeBytes(box_width, box_height);
  const uint64_t profile = SrgbTransform::BytesFor(picture.icc_profile().size());
  return SaturatingAdd(SaturatingAdd(decoding, profile), BoxBytes(box_width, box_height));
}

}  // namespace thumbnail
