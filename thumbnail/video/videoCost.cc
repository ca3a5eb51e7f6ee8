// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/videoCost.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/saturating.h"

namespace thumbnail {

namespace {

// Costs a render from the probed frame's pixels, or from a 4K frame and the largest child peak
// when the probe finds none.
constexpr uint64_t kBytesPerPixel = 216;
constexpr uint64_t kBytesPerDeepPixel = 256;
constexpr uint64_t kBaseBytes = uint64_t{96} << 20;

}  // namespace

uint64_t MeasuredVideoRenderBytes() {
  rusage children{};
  if (getrusage(RUSAGE_CHILDREN, &children) != 0 || children.ru_maxrss <= 0) {
    return kVideoRenderBytes;
  }
  // ru_maxrss counts kilobytes.
  return std::max(kVideoRenderBytes,
                  base::SaturatingMultiply(static_cast<uint64_t>(children.ru_maxrss), 1024));
}

uint64_t VideoRenderBytes(const VideoFrameSize& frame) {
  const uint64_t pixels = base::SaturatingMultiply(frame.width, frame.height);
  // A 1920x1080 frame that is not deep gives 2073600 * 216 bytes plus 96 MiB, about 523 MiB.
  // Saturation keeps a huge stated size from wrapping round to a small cost.
  return base::SaturatingAdd(
      base::SaturatingMultiply(pixels, frame.deep ? kBytesPerDeepPixel : kBytesPerPixel),
      kBaseBytes);
}

uint64_t UnprobedVideoRenderBytes() {
  // The 4K frame costs about 1805 MiB, so a measured peak counts only above that.
  return std::max(VideoRenderBytes({3840, 2160, false}), MeasuredVideoRenderBytes());
}

uint64_t EstimateVideoRenderBytes(int fd) {
  if (std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(fd)) {
    return VideoRenderBytes(*frame);
  }
  return UnprobedVideoRenderBytes();
}

// 512 MiB stated gives a cap of 640 MiB.
uint64_t VideoResidentCap(uint64_t stated) { return base::SaturatingAdd(stated, stated / 4); }

}  // namespace thumbnail
