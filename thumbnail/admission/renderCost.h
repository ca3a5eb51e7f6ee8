// SPDX-License-Identifier: GPL-3.0-or-later
// What a render will hold in memory at its peak, told from the file's header before anything is
// decoded, so that renders can be admitted against a memory budget. Stateless; safe from any
// thread. The probe reads with pread and leaves the file's offset where it was.
#pragma once

#include <cstdint>
#include <string_view>

namespace thumbnail {

// The measured peak of one ffmpeg child making a 1080p video's thumbnail (about 480 MiB),
// rounded up: what a video render counts before this process has seen one end.
inline constexpr uint64_t kVideoRenderBytes = uint64_t{512} << 20;

// What a video render counts: the largest peak of any child this process has waited for (its
// ffmpeg children; a 4K video's holds far more than a 1080p one's), and at least
// kVideoRenderBytes.
uint64_t MeasuredVideoRenderBytes();

// Bytes a render of the open file holds at its peak: the decoder's buffers for a still picture
// (rows of the source width, or the whole coefficient image of a progressive JPEG), the canvas of
// the box and its quantization; for a video, MeasuredVideoRenderBytes. A header that cannot be read
// costs the minimum: its decoder will fail before it holds anything.
uint64_t EstimateRenderBytes(int fd, std::string_view lowered_extension, int64_t box_width,
                             int64_t box_height);

}  // namespace thumbnail
