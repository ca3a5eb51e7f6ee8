// SPDX-License-Identifier: GPL-3.0-or-later
// What a render will hold in memory at its peak, told before anything is decoded, so that renders
// can be admitted against a memory budget. A still picture's figure comes from its decoder, from
// the header that decoder has read. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "thumbnail/image/image.h"

namespace thumbnail {

// The measured peak of one ffmpeg child making a 1080p video's thumbnail (about 480 MiB),
// rounded up: what a video render counts before this process has seen one end.
inline constexpr uint64_t kVideoRenderBytes = uint64_t{512} << 20;

// What a video render counts: the largest peak of any child this process has waited for (its
// ffmpeg children; a 4K video's holds far more than a 1080p one's), and at least
// kVideoRenderBytes.
uint64_t MeasuredVideoRenderBytes();

// Bytes a render of a still picture, its header read, holds at its peak: what its decoder says
// the decoding for the box holds (rows of the source width, the rows an interlaced picture keeps,
// the whole coefficient image of a progressive JPEG), the conversion of its colour profile, the
// canvas of the box and its quantization.
uint64_t StillRenderBytes(const Picture& picture, int64_t box_width, int64_t box_height);

// The same for an open file, its header read by its format's header step (the file's offset is
// put back): a header the decoder refuses costs the minimum, as the render fails before it holds
// anything; a video extension costs MeasuredVideoRenderBytes.
uint64_t EstimateRenderBytes(int fd, std::string_view lowered_extension, int64_t box_width,
                             int64_t box_height);

}  // namespace thumbnail
