// SPDX-License-Identifier: GPL-3.0-or-later
// What one ffmpeg child holds at its peak while it picks a video's frame, told from the frame size
// the container states, so that video renders can be admitted against the memory budget. The
// probe reads a bounded number of boxes or elements with pread and leaves the file's offset where
// it was. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace thumbnail {

// The frame size a container states for its first video track, and whether its codec stores
// more than 8 bits per sample (ffmpeg then keeps 16-bit frames).
struct VideoFrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool deep = false;
};

// Reads MP4/MOV (tkhd and the sample description), Matroska/WebM (PixelWidth, PixelHeight), AVI
// (the main header), FLV (its onMetaData) and ASF/WMV (the video stream's properties), recognised
// by their content, not by the name. None for anything else (Ogg, RealMedia), or when no size
// could be found.
std::optional<VideoFrameSize> ProbeVideoFrameSize(int fd);

// The cost rule, from measured peaks of the thumbnail command (its filter keeps about 100
// decoded frames): 216 bytes per pixel of the frame (256 for deep samples) plus 96 MiB, about a
// tenth above what ffmpeg was measured to hold for 720p to 3072x3072 clips.
uint64_t VideoRenderBytes(const VideoFrameSize& frame);

// What the video render of the open file counts: VideoRenderBytes of its stated frame; when the
// container states none, the larger of a 1080p frame's cost and the largest peak of any child
// this process has waited for.
uint64_t EstimateVideoRenderBytes(int fd);

}  // namespace thumbnail
