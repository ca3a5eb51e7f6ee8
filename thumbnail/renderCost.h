// What a render will hold in memory at its peak, told from the file's header before anything is
// decoded, so that renders can be admitted against a memory budget. Stateless; safe from any
// thread. The probe reads with pread and leaves the file's offset where it was.
#pragma once

#include <cstdint>
#include <string_view>

namespace thumbnail {

// The measured peak of one ffmpeg child making a video thumbnail (about 480 MiB), rounded up.
inline constexpr uint64_t kVideoRenderBytes = uint64_t{512} << 20;

// Bytes a render of the open file holds at its peak: the decoder's buffers for a still picture
// (rows of the source width, or the whole coefficient image of a progressive JPEG), the canvas of
// the box and its quantization; for a video, kVideoRenderBytes. A header that cannot be read
// costs the minimum: its decoder will fail before it holds anything.
uint64_t EstimateRenderBytes(int fd, std::string_view loweredExtension, int64_t boxWidth,
                             int64_t boxHeight);

}  // namespace thumbnail
