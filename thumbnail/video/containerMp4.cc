// SPDX-License-Identifier: GPL-3.0-or-later
// MP4 and QuickTime: the largest video track of moov, each sized by the largest of its codec's
// parameters (avcC, hvcC, av1C, or a VP9 track's first key frame), its sample description and its
// track header (the presentation size).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "thumbnail/video/codecParameters.h"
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

// What one trak holds of its frame size.
struct Mp4Track {
  std::optional<bool> video;             // whether its handler is "vide", when it has one
  std::optional<VideoFrameSize> entry;   // the sample description's size
  std::optional<VideoFrameSize> codec;   // the codec's own parameters
  std::optional<VideoFrameSize> header;  // tkhd, the presentation size
  bool needs_sample = false;             // the codec keeps its size in the frames
  uint64_t first_chunk = 0;              // where the first sample lies, 0 when unknown
};

struct Mp4Probe {
  int fd = -1;
  int items = 0;
  Mp4Track track;                         // the trak being walked
  std::optional<VideoFrameSize> largest;  // of every video track walked
};

// The codec's configuration box: the sample depth, and the frame its parameters give.
void ReadCodecConfiguration(Mp4Probe& probe, const Box& child, VideoFrameSize& frame) {
  uint8_t config[kMaxParameterBytes];
  const uint64_t length = std::min<uint64_t>(child.end - child.payload, sizeof config);
  if (!ReadAt(probe.fd, child.payload, config, length)) return;
  const std::span<const uint8_t> bytes(config, length);
  const std::string_view type(child.type, 4);
  if (type == "avcC" && length >= 2) {
    // High 10, High 4:2:2 and High 4:4:4 profiles may hold more than 8 bits.
    frame.deep = config[1] == 110 || config[1] == 122 || config[1] == 244;
    probe.track.codec = AvcConfigFrame(bytes);
  } else if (type == "hvcC" && length >= 18) {
    frame.deep = (config[17] & 7) > 0;
    probe.track.codec = HevcConfigFrame(bytes);
  } else if (type == "vpcC" && length >= 7) {
    frame.deep = (config[6] >> 4) > 8;
  } else if (type == "av1C") {
    frame.deep = true;
    probe.track.codec = Av1ConfigFrame(bytes);
  }
}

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
  const std::string_view codec(entry.type, 4);
  // The codec's configuration box is among the entry's children.
  for (uint64_t at = entry.payload + 8 + sizeof visual; probe.items++ < kMaxItems;) {
    Box child;
    if (!ReadBox(probe.fd, at, entry.end, &child)) break;
    ReadCodecConfiguration(probe, child, frame);
    at = child.end;
  }
  if (codec == "av01") frame.deep = true;
  // VP9 keeps its size in its key frames only, AV1 may keep its sequence header there.
  probe.track.needs_sample = codec == "vp09" || (codec == "av01" && !probe.track.codec);
  if (Usable(frame.width, frame.height)) probe.track.entry = frame;
}

void ReadTrackHeader(Mp4Probe& probe, const Box& tkhd) {
  uint8_t version;
  if (!ReadAt(probe.fd, tkhd.payload, &version, 1)) return;
  const uint64_t at = tkhd.payload + (version == 1 ? 88 : 76);
  uint8_t size[8];
  if (at + 8 > tkhd.end || !ReadAt(probe.fd, at, size, 8)) return;
  // 16.16 fixed point.
  VideoFrameSize frame{Big32(size) >> 16, Big32(size + 4) >> 16, false};
  if (Usable(frame.width, frame.height)) probe.track.header = frame;
}

// The media handler comes first; QuickTime's data handler in minf names no media.
void ReadHandler(Mp4Probe& probe, const Box& hdlr) {
  uint8_t handler[12];
  if (probe.track.video) return;
  if (hdlr.end - hdlr.payload >= sizeof handler &&
      ReadAt(probe.fd, hdlr.payload, handler, sizeof handler)) {
    probe.track.video = std::memcmp(handler + 8, "vide", 4) == 0;
  }
}

// The first chunk's offset, where the first sample of a track lies.
void ReadFirstChunk(Mp4Probe& probe, const Box& box, bool wide) {
  uint8_t entry[8 + 8];
  const uint64_t length = wide ? 16 : 12;
  if (box.end - box.payload < length || !ReadAt(probe.fd, box.payload, entry, length)) return;
  if (Big32(entry + 4) == 0) return;  // no chunks
  probe.track.first_chunk = wide ? Big64(entry + 8) : Big32(entry + 8);
}

// The frame of the track's first sample, for codecs that keep their size there.
std::optional<VideoFrameSize> ReadFirstSample(const Mp4Probe& probe) {
  uint8_t sample[kMaxParameterBytes];
  struct stat status;
  if (probe.track.first_chunk == 0 || fstat(probe.fd, &status) != 0 ||
      probe.track.first_chunk >= static_cast<uint64_t>(status.st_size)) {
    return std::nullopt;
  }
  const uint64_t length = std::min<uint64_t>(
      sizeof sample, static_cast<uint64_t>(status.st_size) - probe.track.first_chunk);
  if (!ReadAt(probe.fd, probe.track.first_chunk, sample, length)) return std::nullopt;
  const std::span<const uint8_t> bytes(sample, length);
  return LargerFrame(Vp9Frame(bytes), Av1ObusFrame(bytes));
}

// A track's frame: the largest of what its entry, its codec and its header say, since the
// decoder keeps frames of the codec's size whatever the container claims.
void FinishTrack(Mp4Probe& probe) {
  const Mp4Track& track = probe.track;
  if (track.video && !*track.video) return;
  std::optional<VideoFrameSize> frame = LargerFrame(track.entry, track.header);
  frame = LargerFrame(frame, track.codec);
  if (track.needs_sample) frame = LargerFrame(frame, ReadFirstSample(probe));
  // The depth the sample entry's configuration tells holds for the track whatever its size.
  if (frame && track.entry) frame->deep = frame->deep || track.entry->deep;
  probe.largest = LargerFrame(probe.largest, frame);
}

void WalkMp4(Mp4Probe& probe, uint64_t at, uint64_t end, int depth) {
  while (probe.items++ < kMaxItems) {
    Box box;
    if (!ReadBox(probe.fd, at, end, &box)) return;
    const std::string_view type(box.type, 4);
    if (type == "tkhd") {
      ReadTrackHeader(probe, box);
    } else if (type == "hdlr") {
      ReadHandler(probe, box);
    } else if (type == "stsd") {
      ReadSampleDescription(probe, box);
    } else if (type == "stco" || type == "co64") {
      ReadFirstChunk(probe, box, type == "co64");
    } else if (depth < kMaxDepth && type == "trak") {
      probe.track = Mp4Track{};
      WalkMp4(probe, box.payload, box.end, depth + 1);
      FinishTrack(probe);
    } else if (depth < kMaxDepth &&
               (type == "moov" || type == "mdia" || type == "minf" || type == "stbl")) {
      WalkMp4(probe, box.payload, box.end, depth + 1);
    }
    at = box.end;
  }
}

std::optional<VideoFrameSize> ReadMp4FrameSize(int fd, uint64_t file_size) {
  Mp4Probe probe;
  probe.fd = fd;
  WalkMp4(probe, 0, file_size, 0);
  return probe.largest;
}

// The box types a file of this family may begin with.
constexpr ContainerSignature kMp4Signatures[] = {
    {{4, "ftyp"}}, {{4, "moov"}}, {{4, "mdat"}}, {{4, "free"}}, {{4, "wide"}}, {{4, "skip"}},
};

}  // namespace

extern const ContainerFormat kMp4Container{kMp4Signatures, ReadMp4FrameSize};

}  // namespace thumbnail
