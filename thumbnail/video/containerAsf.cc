// SPDX-License-Identifier: GPL-3.0-or-later
// ASF (WMV): the frame size in the stream properties of its video stream.
#include <cstring>
#include <string_view>

#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

using namespace std::string_view_literals;

// The objects' identifiers as they are stored: the first three fields little-endian.
constexpr std::string_view kAsfHeader =
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv;
constexpr uint8_t kAsfStreamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kAsfVideoMedia[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                        0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

uint64_t Little64(const uint8_t* p) { return uint64_t{Little32(p + 4)} << 32 | Little32(p); }

std::optional<VideoFrameSize> ReadAsfFrameSize(int fd, uint64_t) {
  uint8_t head[30];
  if (!ReadAt(fd, 0, head, sizeof head) ||
      std::memcmp(head, kAsfHeader.data(), kAsfHeader.size()) != 0) {
    return std::nullopt;
  }
  const uint64_t end = Little64(head + 16);
  const uint32_t objects = Little32(head + 24);
  uint64_t at = sizeof head;
  for (uint32_t i = 0; i < objects && i < kMaxItems && at + 24 <= end; ++i) {
    uint8_t object[24 + 54 + 11];
    if (!ReadAt(fd, at, object, 24)) break;
    const uint64_t size = Little64(object + 16);
    if (size < 24) break;
    // Stream type (16), error correction type (16), time offset (8), two sizes (4 + 4), flags
    // (2), reserved (4); then a video stream's own data: width and height (4 + 4).
    if (std::memcmp(object, kAsfStreamProperties, 16) == 0 && size >= 24 + 54 + 8 &&
        ReadAt(fd, at + 24, object + 24, 54 + 8) &&
        std::memcmp(object + 24, kAsfVideoMedia, 16) == 0) {
      VideoFrameSize frame{Little32(object + 24 + 54), Little32(object + 24 + 58), false};
      if (Usable(frame.width, frame.height)) return frame;
    }
    at += size;
  }
  return std::nullopt;
}

// The header object's identifier, as far as the first bytes read for every container reach.
constexpr ContainerSignature kAsfSignatures[] = {{{0, kAsfHeader.substr(0, kMagicBytes)}}};

}  // namespace

extern const ContainerFormat kAsfContainer{kAsfSignatures, ReadAsfFrameSize};

}  // namespace thumbnail
