// SPDX-License-Identifier: GPL-3.0-or-later
// FLV: "width" and "height" of the onMetaData script tag that opens the file.
#include <cstring>
#include <string_view>

#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

double BigDouble(const uint8_t* p) {
  const uint64_t bits = Big64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t Side(double value) {
  return value >= 1 && value <= 1e6 ? static_cast<uint32_t>(value) : 0;
}

std::optional<VideoFrameSize> ReadFlvFrameSize(int fd, uint64_t) {
  // The header, the first tag's size field, and the first tag's header.
  uint8_t head[9 + 4 + 11];
  if (!ReadAt(fd, 0, head, sizeof head)) return std::nullopt;
  uint64_t at = Big32(head + 5) + 4;
  if (!ReadAt(fd, at, head + 13, 11) || head[13] != 18) return std::nullopt;  // a script tag
  const uint64_t end = at + 11 + (uint64_t{head[14]} << 16 | Big16(head + 15));
  at += 11;
  // The AMF0 name "onMetaData", then an ECMA array (or an object) of named values.
  uint8_t name[13];
  if (!ReadAt(fd, at, name, sizeof name) || name[0] != 2 || Big16(name + 1) != 10 ||
      std::memcmp(name + 3, "onMetaData", 10) != 0) {
    return std::nullopt;
  }
  at += sizeof name;
  uint8_t kind;
  if (!ReadAt(fd, at, &kind, 1)) return std::nullopt;
  if (kind == 8) {
    at += 5;
  } else if (kind == 3) {
    at += 1;
  } else {
    return std::nullopt;
  }
  VideoFrameSize frame;
  for (int item = 0; item < kMaxItems && at + 3 <= end; ++item) {
    uint8_t key_length[2];
    char key[16] = {};
    if (!ReadAt(fd, at, key_length, 2)) break;
    const uint32_t length = Big16(key_length);
    if (length == 0) break;  // the end of the array
    if (length < sizeof key && !ReadAt(fd, at + 2, reinterpret_cast<uint8_t*>(key), length)) break;
    at += 2 + length;
    uint8_t value[9];
    if (!ReadAt(fd, at, value, 1)) break;
    if (value[0] == 0) {  // a number
      if (!ReadAt(fd, at + 1, value + 1, 8)) break;
      const std::string_view named = key;
      if (named == "width") frame.width = Side(BigDouble(value + 1));
      if (named == "height") frame.height = Side(BigDouble(value + 1));
      at += 9;
    } else if (value[0] == 1) {  // a boolean
      at += 2;
    } else if (value[0] == 2) {  // a string
      if (!ReadAt(fd, at + 1, value + 1, 2)) break;
      at += 3 + Big16(value + 1);
    } else {
      break;  // nothing else is needed to find the two numbers, which come early
    }
    if (Usable(frame.width, frame.height)) return frame;
  }
  return std::nullopt;
}

constexpr ContainerSignature kFlvSignatures[] = {{{0, "FLV"}}};

}  // namespace

extern const ContainerFormat kFlvContainer{kFlvSignatures, ReadFlvFrameSize};

}  // namespace thumbnail
