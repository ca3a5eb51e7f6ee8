// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/videoCost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "thumbnail/admission/renderCost.h"

namespace thumbnail {

namespace {

constexpr uint64_t kBytesPerPixel = 216;
constexpr uint64_t kBytesPerDeepPixel = 256;
constexpr uint64_t kBaseBytes = uint64_t{96} << 20;
// Boxes or elements looked at before the probe gives up, and how deep it descends.
constexpr int kMaxItems = 4096;
constexpr int kMaxDepth = 8;

uint64_t Times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t Plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool ReadAt(int fd, uint64_t offset, uint8_t* into, size_t size) {
  while (size > 0) {
    ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t Big16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Big32(const uint8_t* p) { return Big16(p) << 16 | Big16(p + 2); }
uint64_t Big64(const uint8_t* p) { return uint64_t{Big32(p)} << 32 | Big32(p + 4); }
uint32_t Little32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

bool Usable(uint32_t width, uint32_t height) { return width > 0 && height > 0; }

// ---- MP4 / MOV: moov/trak/(tkhd, mdia/minf/stbl/stsd) ----

struct Box {
  uint64_t payload;  // where its contents start
  uint64_t end;      // where the next box starts
  char type[5];
};

// The box at `at` inside a parent ending at `end`; false past the end or on nonsense.
bool ReadBox(int fd, uint64_t at, uint64_t end, Box* box) {
  uint8_t head[16];
  if (at + 8 > end || !ReadAt(fd, at, head, 8)) return false;
  uint64_t size = Big32(head);
  uint64_t header = 8;
  if (size == 1) {
    if (!ReadAt(fd, at + 8, head + 8, 8)) return false;
    size = Big64(head + 8);
    header = 16;
  } else if (size == 0) {
    size = end - at;  // to the end of its parent
  }
  if (size < header || size > end - at) return false;
  std::memcpy(box->type, head + 4, 4);
  box->type[4] = '\0';
  box->payload = at + header;
  box->end = at + size;
  return true;
}

struct Mp4Probe {
  int fd = -1;
  int items = 0;
  std::optional<VideoFrameSize> track;   // from the sample description, which names the codec
  std::optional<VideoFrameSize> header;  // from tkhd, the presentation size
};

// The sample description's first entry: a visual entry's width and height and its codec.
void ReadSampleDescription(Mp4Probe& probe, const Box& stsd) {
  Box entry;
  if (!ReadBox(probe.fd, stsd.payload + 8, stsd.end, &entry)) return;
  uint8_t visual[70];
  if (entry.end - entry.payload < 8 + sizeof visual ||
      !ReadAt(probe.fd, entry.payload + 8, visual, sizeof visual)) {
    return;
  }
  VideoFrameSize frame{Big16(visual + 16), Big16(visual + 18), false};
  if (!Usable(frame.width, frame.height)) return;
  const std::string_view codec(entry.type, 4);
  // The codec's configuration box, among the entry's children, tells its sample depth.
  for (uint64_t at = entry.payload + 8 + sizeof visual; probe.items++ < kMaxItems;) {
    Box child;
    if (!ReadBox(probe.fd, at, entry.end, &child)) break;
    uint8_t config[20] = {};
    const uint64_t length = std::min<uint64_t>(child.end - child.payload, sizeof config);
    if (!ReadAt(probe.fd, child.payload, config, length)) break;
    const std::string_view type(child.type, 4);
    if (type == "avcC" && length >= 2) {
      // High 10, High 4:2:2 and High 4:4:4 profiles may hold more than 8 bits.
      frame.deep = config[1] == 110 || config[1] == 122 || config[1] == 244;
    } else if (type == "hvcC" && length >= 18) {
      frame.deep = (config[17] & 7) > 0;
    } else if (type == "vpcC" && length >= 7) {
      frame.deep = (config[6] >> 4) > 8;
    } else if (type == "av1C") {
      frame.deep = true;
    }
    at = child.end;
  }
  if (codec == "av01") frame.deep = true;
  probe.track = frame;
}

void ReadTrackHeader(Mp4Probe& probe, const Box& tkhd) {
  uint8_t version;
  if (!ReadAt(probe.fd, tkhd.payload, &version, 1)) return;
  const uint64_t at = tkhd.payload + (version == 1 ? 88 : 76);
  uint8_t size[8];
  if (at + 8 > tkhd.end || !ReadAt(probe.fd, at, size, 8)) return;
  // 16.16 fixed point.
  VideoFrameSize frame{Big32(size) >> 16, Big32(size + 4) >> 16, false};
  if (Usable(frame.width, frame.height) && !probe.header) probe.header = frame;
}

void WalkMp4(Mp4Probe& probe, uint64_t at, uint64_t end, int depth) {
  while (!probe.track && probe.items++ < kMaxItems) {
    Box box;
    if (!ReadBox(probe.fd, at, end, &box)) return;
    const std::string_view type(box.type, 4);
    if (type == "tkhd") {
      ReadTrackHeader(probe, box);
    } else if (type == "stsd") {
      ReadSampleDescription(probe, box);
    } else if (depth < kMaxDepth && (type == "moov" || type == "trak" || type == "mdia" ||
                                     type == "minf" || type == "stbl")) {
      WalkMp4(probe, box.payload, box.end, depth + 1);
    }
    at = box.end;
  }
}

std::optional<VideoFrameSize> ProbeMp4(int fd, uint64_t file_size) {
  Mp4Probe probe;
  probe.fd = fd;
  WalkMp4(probe, 0, file_size, 0);
  return probe.track ? probe.track : probe.header;
}

// ---- Matroska / WebM: Segment/Tracks/TrackEntry/Video/(PixelWidth, PixelHeight) ----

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
    const uint64_t stop = unknown ? end : Plus(element.payload, element.size);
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

std::optional<VideoFrameSize> ProbeMatroska(int fd, uint64_t file_size) {
  std::optional<VideoFrameSize> found;
  MkvTrack track;
  int items = 0;
  WalkMkv(fd, 0, file_size, 0, items, track, found);
  return found;
}

// ---- AVI: RIFF "AVI " / LIST "hdrl" / "avih" ----

std::optional<VideoFrameSize> ProbeAvi(int fd) {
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

// ---- FLV: the onMetaData script tag's "width" and "height" ----

double BigDouble(const uint8_t* p) {
  const uint64_t bits = Big64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t Side(double value) {
  return value >= 1 && value <= 1e6 ? static_cast<uint32_t>(value) : 0;
}

std::optional<VideoFrameSize> ProbeFlv(int fd) {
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

// ---- ASF (WMV): the video stream's properties ----

// The objects' identifiers as they are stored: the first three fields little-endian.
constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfStreamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kAsfVideoMedia[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                        0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

uint64_t Little64(const uint8_t* p) { return uint64_t{Little32(p + 4)} << 32 | Little32(p); }

std::optional<VideoFrameSize> ProbeAsf(int fd) {
  uint8_t head[30];
  if (!ReadAt(fd, 0, head, sizeof head) || std::memcmp(head, kAsfHeader, 16) != 0) {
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

uint64_t FileSize(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace

std::optional<VideoFrameSize> ProbeVideoFrameSize(int fd) {
  uint8_t magic[12];
  if (!ReadAt(fd, 0, magic, sizeof magic)) return std::nullopt;
  const uint64_t size = FileSize(fd);
  if (Big32(magic) == 0x1A45DFA3) return ProbeMatroska(fd, size);
  if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "AVI ", 4) == 0) {
    return ProbeAvi(fd);
  }
  if (std::memcmp(magic, "FLV", 3) == 0) return ProbeFlv(fd);
  if (std::memcmp(magic, kAsfHeader, sizeof magic) == 0) return ProbeAsf(fd);
  const std::string_view first(reinterpret_cast<const char*>(magic + 4), 4);
  if (first == "ftyp" || first == "moov" || first == "mdat" || first == "free" || first == "wide" ||
      first == "skip") {
    return ProbeMp4(fd, size);
  }
  return std::nullopt;
}

uint64_t VideoRenderBytes(const VideoFrameSize& frame) {
  const uint64_t pixels = Times(frame.width, frame.height);
  return Plus(Times(pixels, frame.deep ? kBytesPerDeepPixel : kBytesPerPixel), kBaseBytes);
}

uint64_t EstimateVideoRenderBytes(int fd) {
  if (std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(fd)) {
    return VideoRenderBytes(*frame);
  }
  return std::max(VideoRenderBytes({1920, 1080, false}), MeasuredVideoRenderBytes());
}

}  // namespace thumbnail
