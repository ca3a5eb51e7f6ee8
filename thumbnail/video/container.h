// SPDX-License-Identifier: GPL-3.0-or-later
// The video containers whose frame size the engine reads, in one table keyed by the magic bytes
// their files begin with; each tells the largest of its video tracks, from the codec's own
// parameters where it keeps them (codecParameters.h) and from what it states. Each container is
// defined in its reader's own file; the probe reads a bounded number of boxes or elements with
// pread and leaves the file's offset where it was. Constants and stateless readers; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace thumbnail {

// The frame size of a video track, and whether its codec stores more than 8 bits per sample
// (ffmpeg then keeps 16-bit frames).
struct VideoFrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool deep = false;
};

// How many of a file's first bytes every signature is matched against.
inline constexpr size_t kMagicBytes = 12;

// Bytes that stand at `offset` of a file; `offset + bytes.size()` is at most kMagicBytes.
struct Magic {
  size_t offset = 0;
  std::string_view bytes;
};

// One way a container's files begin: both magics hold (the second is empty but for RIFF's form).
struct ContainerSignature {
  Magic first;
  Magic second = {};
};

struct ContainerFormat {
  std::span<const ContainerSignature> signatures;  // any one of them
  // The largest frame of the file of `file_size` bytes; none when it tells none.
  std::optional<VideoFrameSize> (*read_frame_size)(int fd, uint64_t file_size);
};

// The container whose signature the file's first kMagicBytes hold, or null.
const ContainerFormat* FindContainerFormat(std::span<const uint8_t, kMagicBytes> first_bytes);

// The largest video frame of MP4/MOV (the codec's configuration, the sample description, tkhd),
// Matroska/WebM (CodecPrivate, PixelWidth, PixelHeight), AVI (H.264 parameter sets in its
// frames, the main header), FLV (its onMetaData), ASF/WMV (the video stream's properties) and raw
// H.264 or HEVC streams (their parameter sets), recognised by their content, not by the name. None
// for anything else (Ogg, RealMedia), or when no size could be found.
std::optional<VideoFrameSize> ProbeVideoFrameSize(int fd);

}  // namespace thumbnail
