// SPDX-License-Identifier: GPL-3.0-or-later
// The frame size a video's decoder will see, read from the codec's own parameters rather than
// from what the container states: H.264 and HEVC sequence parameter sets (in avcC or hvcC, or in
// an Annex B stream), the AV1 sequence header (in av1C or in the stream) and a VP9 key frame's
// header. Hostile input: every read is bounds-checked and nothing is allocated. Stateless; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "thumbnail/video/container.h"

namespace thumbnail {

// The most of one parameter set or header that is looked at; the sizes come well before it.
inline constexpr size_t kMaxParameterBytes = 1024;

// A NAL unit as it is stored, its header included.
std::optional<VideoFrameSize> H264SpsFrame(std::span<const uint8_t> nal);
std::optional<VideoFrameSize> HevcSpsFrame(std::span<const uint8_t> nal);
// OBUs of AV1's low-overhead format: the first sequence header among them.
std::optional<VideoFrameSize> Av1ObusFrame(std::span<const uint8_t> obus);
// A VP9 frame (or superframe): its size when it is a key frame.
std::optional<VideoFrameSize> Vp9Frame(std::span<const uint8_t> frame);

// The configuration records of MP4's sample entries and Matroska's CodecPrivate.
std::optional<VideoFrameSize> AvcConfigFrame(std::span<const uint8_t> avcc);
std::optional<VideoFrameSize> HevcConfigFrame(std::span<const uint8_t> hvcc);
std::optional<VideoFrameSize> Av1ConfigFrame(std::span<const uint8_t> av1c);

// A byte stream of NAL units behind start codes (a raw .h264 or .hevc file, AVI's frames): the
// largest frame of the H.264 or HEVC sequence parameter sets in it.
std::optional<VideoFrameSize> AnnexBFrame(std::span<const uint8_t> stream);

// Whether the bytes begin with an Annex B start code (00 00 01 or 00 00 00 01).
bool StartsWithStartCode(std::span<const uint8_t> bytes);

// The larger of two frames by their pixels, deep when either is.
std::optional<VideoFrameSize> LargerFrame(const std::optional<VideoFrameSize>& a,
                                          const std::optional<VideoFrameSize>& b);

}  // namespace thumbnail
