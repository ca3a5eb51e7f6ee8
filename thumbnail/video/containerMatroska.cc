// SPDX-License-Identifier: GPL-3.0-or-later
// Matroska and WebM: the largest video TrackEntry under Segment/Tracks, each sized by the larger
// of PixelWidth/PixelHeight and its codec's parameters (CodecPrivate, or a VP9 track's first key
// frame in the first Cluster).
#include <algorithm>
#include <string>
#include <string_view>

#include "base/saturating.h"
#include "thumbnail/video/codecParameters.h"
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
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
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
  uint64_t number = 0;
  uint64_t type = 0;
  std::string codec;
  VideoFrameSize frame;                       // PixelWidth, PixelHeight
  std::optional<VideoFrameSize> codec_frame;  // from CodecPrivate
};

struct MkvProbe {
  int fd = -1;
  int items = 0;
  MkvTrack track;                         // the TrackEntry being walked
  std::optional<VideoFrameSize> largest;  // of every video track walked
  // A track whose codec keeps its size in its key frames (VP9, AV1 without a sequence header in
  // CodecPrivate), looked for in the first Cluster; 0 for none.
  uint64_t sample_track = 0;
  bool sample_deep = false;
  bool done = false;
};

std::optional<VideoFrameSize> CodecPrivateFrame(int fd, const Element& element,
                                                std::string_view codec) {
  uint8_t config[kMaxParameterBytes];
  const uint64_t length = std::min<uint64_t>(element.size, sizeof config);
  if (!ReadAt(fd, element.payload, config, length)) return std::nullopt;
  const std::span<const uint8_t> bytes(config, length);
  if (codec == "V_MPEG4/ISO/AVC") return AvcConfigFrame(bytes);
  if (codec.starts_with("V_MPEGH/ISO/HEVC")) return HevcConfigFrame(bytes);
  if (codec == "V_AV1") return Av1ConfigFrame(bytes);
  return std::nullopt;
}

void FinishTrack(MkvProbe& probe) {
  MkvTrack& track = probe.track;
  if (track.type != 1) return;
  const std::string_view codec = track.codec;
  if (codec.starts_with("V_MPEGH/ISO/HEVC") || codec == "V_AV1") track.frame.deep = true;
  std::optional<VideoFrameSize> frame;
  if (Usable(track.frame.width, track.frame.height)) frame = track.frame;
  frame = LargerFrame(frame, track.codec_frame);
  if (frame) frame->deep = frame->deep || track.frame.deep;
  probe.largest = LargerFrame(probe.largest, frame);
  if (probe.sample_track == 0 && (codec == "V_VP9" || (codec == "V_AV1" && !track.codec_frame))) {
    probe.sample_track = track.number;
    probe.sample_deep = track.frame.deep;
  }
}

// A SimpleBlock or Block: the track number, a timecode, flags, then the frame when unlaced.
void ReadBlock(MkvProbe& probe, const Element& element) {
  uint64_t number;
  int length;
  if (!ReadVint(probe.fd, element.payload, false, &number, &length)) return;
  if (number != probe.sample_track) return;
  probe.done = true;  // the track's first frame, a key frame, whatever it says
  const uint64_t header = static_cast<uint64_t>(length) + 3;
  uint8_t frame[kMaxParameterBytes + 1];
  if (element.size == kUnknownSize || element.size <= header ||
      !ReadAt(probe.fd, element.payload + length + 2, frame, 1) || (frame[0] & 0x06) != 0) {
    return;  // laced: video is not
  }
  const uint64_t bytes = std::min<uint64_t>(element.size - header, kMaxParameterBytes);
  if (!ReadAt(probe.fd, element.payload + header, frame, bytes)) return;
  const std::span<const uint8_t> data(frame, bytes);
  std::optional<VideoFrameSize> found = LargerFrame(Vp9Frame(data), Av1ObusFrame(data));
  if (found) found->deep = found->deep || probe.sample_deep;
  probe.largest = LargerFrame(probe.largest, found);
}

void WalkMkv(MkvProbe& probe, uint64_t at, uint64_t end, int depth) {
  while (!probe.done && at < end && probe.items++ < kMaxItems) {
    Element element;
    if (!ReadElement(probe.fd, at, &element)) return;
    const bool unknown = element.size == kUnknownSize;
    const uint64_t stop = unknown ? end : base::SaturatingAdd(element.payload, element.size);
    if (stop > end) return;
    MkvTrack& track = probe.track;
    switch (element.id) {
      case kCluster:
        // The frames begin; the tracks came before them or not at all.
        if (probe.sample_track != 0 && depth < kMaxDepth) {
          WalkMkv(probe, element.payload, stop, depth + 1);
        }
        probe.done = true;
        return;
      case kSimpleBlock:
      case kBlock:
        if (probe.sample_track != 0) ReadBlock(probe, element);
        break;
      case kSegment:
      case kTracks:
      case kVideo:
      case kColour:
      case kBlockGroup:
        if (depth < kMaxDepth) WalkMkv(probe, element.payload, stop, depth + 1);
        break;
      case kTrackEntry:
        track = MkvTrack{};
        if (depth < kMaxDepth) WalkMkv(probe, element.payload, stop, depth + 1);
        FinishTrack(probe);
        break;
      case kTrackNumber:
        track.number = ReadUnsigned(probe.fd, element);
        break;
      case kTrackType:
        track.type = ReadUnsigned(probe.fd, element);
        break;
      case kCodecId: {
        char text[32] = {};
        const uint64_t length = std::min<uint64_t>(element.size, sizeof text - 1);
        if (ReadAt(probe.fd, element.payload, reinterpret_cast<uint8_t*>(text), length)) {
          track.codec = text;
        }
        break;
      }
      case kCodecPrivate:
        // The codec's name comes before its private data in every muxer's order.
        track.codec_frame = CodecPrivateFrame(probe.fd, element, track.codec);
        break;
      case kPixelWidth:
        track.frame.width =
            static_cast<uint32_t>(std::min<uint64_t>(ReadUnsigned(probe.fd, element), UINT32_MAX));
        break;
      case kPixelHeight:
        track.frame.height =
            static_cast<uint32_t>(std::min<uint64_t>(ReadUnsigned(probe.fd, element), UINT32_MAX));
        break;
      case kBitsPerChannel:
        if (ReadUnsigned(probe.fd, element) > 8) track.frame.deep = true;
        break;
      default:
        break;
    }
    if (unknown) return;  // its end cannot be told without reading all of it
    at = stop;
  }
}

std::optional<VideoFrameSize> ReadMatroskaFrameSize(int fd, uint64_t file_size) {
  MkvProbe probe;
  probe.fd = fd;
  WalkMkv(probe, 0, file_size, 0);
  return probe.largest;
}

// EBML's header element.
constexpr ContainerSignature kMatroskaSignatures[] = {{{0, "\x1A\x45\xDF\xA3"}}};

}  // namespace

extern const ContainerFormat kMatroskaContainer{kMatroskaSignatures, ReadMatroskaFrameSize};

}  // namespace thumbnail
