// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderCost.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "thumbnail/image/colorProfile.h"
#include "thumbnail/image/pictureFormat.h"

namespace thumbnail {

namespace {

// What every still render holds whatever its source: the quantizer's histogram and tables, the
// encoder's buffers, the decoder's state.
constexpr uint64_t kRenderOverhead = uint64_t{4} << 20;

// Saturates instead of wrapping, so that a hostile header cannot make a huge render look cheap.
uint64_t Times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t Plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The canvas, the quantizer's copy of it, the remapped indices and the encoded picture, beside
// what every still render holds.
uint64_t BoxBytes(int64_t box_width, int64_t box_height) {
  const uint64_t box = Times(static_cast<uint64_t>(std::max<int64_t>(box_width, 0)),
                             static_cast<uint64_t>(std::max<int64_t>(box_height, 0)));
  return Plus(Times(box, 16), kRenderOverhead);
}

}  // namespace

uint64_t MeasuredVideoRenderBytes() {
  rusage children{};
  if (getrusage(RUSAGE_CHILDREN, &children) != 0 || children.ru_maxrss <= 0) {
    return kVideoRenderBytes;
  }
  // ru_maxrss counts kilobytes.
  return std::max(kVideoRenderBytes, Times(static_cast<uint64_t>(children.ru_maxrss), 1024));
}

uint64_t StillRenderBytes(const Picture& picture, int64_t box_width, int64_t box_height) {
  const uint64_t decoding = picture.DecodeBytes(box_width, box_height);
  const uint64_t profile = SrgbTransform::BytesFor(picture.icc_profile().size());
  return Plus(Plus(decoding, profile), BoxBytes(box_width, box_height));
}

uint64_t EstimateRenderBytes(int fd, std::string_view lowered_extension, int64_t box_width,
                             int64_t box_height) {
  const PictureFormat* format = FindPictureFormat(lowered_extension);
  if (format == nullptr) return MeasuredVideoRenderBytes();
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  auto picture = format->read_header(fd);
  if (offset >= 0) lseek(fd, offset, SEEK_SET);
  if (!picture) return BoxBytes(box_width, box_height);
  return StillRenderBytes(**picture, box_width, box_height);
}

}  // namespace thumbnail
