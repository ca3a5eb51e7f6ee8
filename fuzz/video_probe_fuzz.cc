// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as a video file whose frame is probed (every container's walk, the Annex B scan),
// and as each codec's parameters on their own: a frame found is one a decoder could have.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "thumbnail/video/codecParameters.h"
#include "thumbnail/video/container.h"

namespace {

void Check(const std::optional<thumbnail::VideoFrameSize>& frame) {
  if (frame && (frame->width == 0 || frame->height == 0 || frame->width > 1 << 16 ||
                frame->height > 1 << 16)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (auto parse : {thumbnail::H264SpsFrame, thumbnail::HevcSpsFrame, thumbnail::Av1ObusFrame,
                     thumbnail::Vp9Frame, thumbnail::AvcConfigFrame, thumbnail::HevcConfigFrame,
                     thumbnail::Av1ConfigFrame, thumbnail::AnnexBFrame}) {
    Check(parse(bytes));
  }
  const int fd = memfd_create("video", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::optional<thumbnail::VideoFrameSize> frame = thumbnail::ProbeVideoFrameSize(fd);
    // Containers state 32-bit sides of their own; only they must be positive.
    if (frame && (frame->width == 0 || frame->height == 0)) __builtin_trap();
  }
  close(fd);
  return 0;
}
