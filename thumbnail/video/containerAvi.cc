// SPDX-License-Identifier: GPL-3.0-or-later
// AVI: the frame size of the main header, RIFF "AVI " / LIST "hdrl" / "avih".
#include <cstring>

#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

std::optional<VideoFrameSize> ReadAviFrameSize(int fd, uint64_t) {
  uint8_t head[12 + 12 + 8 + 40];
  if (!ReadAt(fd, 0, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head + 12, "LIST", 4) != 0 || std::memcmp(head + 20, "hdrl", 4) != 0 ||
      std::memcmp(head + 24, "avih", 4) != 0 || Little32(head + 28) < 40) {
    return std::nullopt;
  }
  const uint8_t* main_header = head + 32;
  VideoFrameSize frame{Little32(main_header + 32), Little32(main_header + 36), false};
  if (!Usable(frame.width, frame.height)) return std::nullopt;
  return frame;
}

constexpr ContainerSignature kAviSignatures[] = {{{0, "RIFF"}, {8, "AVI "}}};

}  // namespace

extern const ContainerFormat kAviContainer{kAviSignatures, ReadAviFrameSize};

}  // namespace thumbnail
