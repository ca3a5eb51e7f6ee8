// SPDX-License-Identifier: GPL-3.0-or-later
// AVI: the frame size of the main header, RIFF "AVI " / LIST "hdrl" / "avih", or the larger
// one of the H.264 parameter sets among its first frames.
#include <cstring>

#include "thumbnail/video/codecParameters.h"
#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

std::optional<VideoFrameSize> ReadAviFrameSize(int fd, uint64_t file_size) {
  uint8_t head[12 + 12 + 8 + 40];
  if (!ReadAt(fd, 0, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head + 12, "LIST", 4) != 0 || std::memcmp(head + 20, "hdrl", 4) != 0 ||
      std::memcmp(head + 24, "avih", 4) != 0 || Little32(head + 28) < 40) {
    return std::nullopt;
  }
  const uint8_t* main_header = head + 32;
  std::optional<VideoFrameSize> frame;
  if (Usable(Little32(main_header + 32), Little32(main_header + 36))) {
    frame = VideoFrameSize{Little32(main_header + 32), Little32(main_header + 36), false};
  }
  // H.264 in AVI keeps its parameter sets in its frames, behind start codes.
  return LargerFrame(frame, ScanAnnexBFrame(fd, 0, file_size));
}

constexpr ContainerSignature kAviSignatures[] = {{{0, "RIFF"}, {8, "AVI "}}};

}  // namespace

extern const ContainerFormat kAviContainer{kAviSignatures, ReadAviFrameSize};

}  // namespace thumbnail
