// SPDX-License-Identifier: GPL-3.0-or-later
// Matroska and WebM: PixelWidth and PixelHeight of the first video TrackEntry under
// Segment/Tracks, read up to the first Cluster.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/saturating.h"
#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kCodecId = 0x86;
constexpr uint32_t kVideo = 0xE0;
constexpr uint32_t kPixelWidth = 0xB0;
constexpr uint32_t kPixelHeight = 0xBA;
constexpr uint32_t kColour = 0x55B0;
constexpr uint32_t kBitsPerChannel = 0x55B2;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint64_t kUnknownSize = UINT64_MAX;

struct Element {
  uint32_t id;
  uint64_t payload;
  uint64_t size;  // kUnknownSize when the element does not say
};

// An EBML variable-length number at `at`: its value (the marker bit kept for ids) and length.
bool ReadVint(int fd, uint64_t at, bool keep_marker, uint64_t* value, int* length) {
  uint8_t bytes[8];
  if (!ReadAt(fd, at, bytes, 1) || bytes[0] == 0) return false;
  *length = 1;
  while (!(bytes[0] & (0x80 >> (*length - 1)))) ++*length;
  if (*length > 8 || (*length > 1 && !ReadAt(fd, at + 1, bytes + 1, *length - 1))) return false;
  uint64_t number = keep_marker ? bytes[0] : bytes[0] & (0xFF >> *length);
  bool all_ones = number == (0xFFu >> *length);
  for (int i = 1; i < *length; ++i) {
    number = number << 8 | bytes[i];
    all_ones = all_ones && bytes[i] == 0xFF;
  }
  *value = !keep_marker && all_ones ? kUnknownSize : number;
  return true;
}

bool ReadElement(int fd, uint64_t at, Element* element) {
  uint64_t id, size;
  int id_length, size_length;
  if (!ReadVint(fd, at, true, &id, &id_length) || id_length > 4) return false;
  if (!ReadVint(fd, at + id_length, false, &size, &size_length)) return false;
  element->id = static_cast<uint32_t>(id);
  element->payload = at + id_length + size_length;
  element->size = size;
  return true;
}

uint64_t ReadUnsigned(int fd, const Element& element) {
  uint8_t bytes[8];
  if (element.size == 0 || element.size > 8 || !ReadAt(fd, element.payload, bytes, element.size)) {
    return 0;
  }
  uint64_t value = 0;
  for (uint64_t i = 0; i < element.size; ++i) value = value << 8 | bytes[i];
  return value;
}

struct MkvTrack {
  uint64_t type = 0;
  std::string codec;
  VideoFrameSize frame;
};

void WalkMkv(int fd, uint64_t at, uint64_t end, int depth, int& items, MkvTrack& track,
             std::optional<VideoFrameSize>& found) {
  while (!found && at < end && items++ < kMaxItems) {
    Element element;
    if (!ReadElement(fd, at, &element)) return;
    const bool unknown = element.size == kUnknownSize;
    const uint64_t stop = unknown ? end : base::SaturatingAdd(element.payload, element.size);
    if (stop > end) return;
    switch (element.id) {
      case kCluster:
        return;  // the frames begin; the tracks came before them or not at all
      case kSegment:
      case kTracks:
      case kVideo:
      case kColour:
        if (depth < kMaxDepth) WalkMkv(fd, element.payload, stop, depth + 1, items, track, found);
        break;
      case kTrackEntry:
        track = MkvTrack{};
        if (depth < kMaxDepth) WalkMkv(fd, element.payload, stop, depth + 1, items, track, found);
        if (!found && track.type == 1 && Usable(track.frame.width, track.frame.height)) {
          const std::string_view codec = track.codec;
          if (codec.starts_with("V_MPEGH/ISO/HEVC") || codec == "V_AV1") track.frame.deep = true;
          found = track.frame;
        }
        break;
      case kTrackType:
        track.type = ReadUnsigned(fd, element);
        break;
      case kCodecId: {
        char text[32] = {};
        const uint64_t length = std::min<uint64_t>(element.size, sizeof text - 1);
        if (ReadAt(fd, element.payload, reinterpret_cast<uint8_t*>(text), length)) {
          track.codec = text;
        }
        break;
      }
      case kPixelWidth:
        track.frame.width =
            static_cast<uint32_t>(std::min<uint64_t>(ReadUnsigned(fd, element), UINT32_MAX));
        break;
      case kPixelHeight:
        track.frame.height =
            static_cast<uint32_t>(std::min<uint64_t>(ReadUnsigned(fd, element), UINT32_MAX));
        break;
      case kBitsPerChannel:
        if (ReadUnsigned(fd, element) > 8) track.frame.deep = true;
        break;
      default:
        break;
    }
    if (unknown) return;  // its end cannot be told without reading all of it
    at = stop;
  }
}

std::optional<VideoFrameSize> ReadMatroskaFrameSize(int fd, uint64_t file_size) {
  std::optional<VideoFrameSize> found;
  MkvTrack track;
  int items = 0;
  WalkMkv(fd, 0, file_size, 0, items, track, found);
  return found;
}

// EBML's header element.
constexpr ContainerSignature kMatroskaSignatures[] = {{{0, "\x1A\x45\xDF\xA3"}}};

}  // namespace

extern const ContainerFormat kMatroskaContainer{kMatroskaSignatures, ReadMatroskaFrameSize};

}  // namespace thumbnail
