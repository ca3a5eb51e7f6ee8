// SPDX-License-Identifier: GPL-3.0-or-later
// MP4 and QuickTime: the first video track's size from moov/trak, its sample description (which
// names the codec and so the sample depth) before its track header (the presentation size).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "thumbnail/video/container.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

namespace {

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

std::optional<VideoFrameSize> ReadMp4FrameSize(int fd, uint64_t file_size) {
  Mp4Probe probe;
  probe.fd = fd;
  WalkMp4(probe, 0, file_size, 0);
  return probe.track ? probe.track : probe.header;
}

// The box types a file of this family may begin with.
constexpr ContainerSignature kMp4Signatures[] = {
    {{4, "ftyp"}}, {{4, "moov"}}, {{4, "mdat"}}, {{4, "free"}}, {{4, "wide"}}, {{4, "skip"}},
};

}  // namespace

extern const ContainerFormat kMp4Container{kMp4Signatures, ReadMp4FrameSize};

}  // namespace thumbnail
