// SPDX-License-Identifier: GPL-3.0-or-later
// What one ffmpeg child holds at its peak while it picks a video's frame, told from the frame its
// decoder will see (the codec's parameters, else what the container states: container.h), so
// that video renders can be admitted against the memory budget, and how far past that a child
// may grow before it is stopped: the scheduler gets a number and knows no container. Stateless but
// for what the system counts of this process's children; safe from any thread.
#pragma once

#include <cstdint>

#include "thumbnail/video/container.h"

namespace thumbnail {

// The measured peak of one ffmpeg child making a 1080p video's thumbnail (about 480 MiB),
// rounded up: what a video render counts before this process has seen one end.
inline constexpr uint64_t kVideoRenderBytes = uint64_t{512} << 20;

// The largest peak of any child this process has waited for (its ffmpeg children; a 4K video's
// holds far more than a 1080p one's), and at least kVideoRenderBytes.
uint64_t MeasuredVideoRenderBytes();

// The cost rule, from measured peaks of the thumbnail command (its filter keeps about 100
// decoded frames): 216 bytes per pixel of the frame (256 for deep samples) plus 96 MiB, about a
// tenth above what ffmpeg was measured to hold for 720p to 3072x3072 clips.
uint64_t VideoRenderBytes(const VideoFrameSize& frame);

// What a video whose frame cannot be told counts: the larger of a 4K frame's cost (3840x2160)
// and MeasuredVideoRenderBytes, so that the largest child seen, one stopped for outgrowing its
// cost included, counts for those that come after it.
uint64_t UnprobedVideoRenderBytes();

// What the video render of the open file counts: VideoRenderBytes of the largest frame among its
// video tracks; UnprobedVideoRenderBytes when none can be told.
uint64_t EstimateVideoRenderBytes(int fd);

// The resident memory past which the child of a render that counted `stated` bytes is stopped:
// a quarter above, where honest clips of every measured size peak below the cost itself.
uint64_t VideoResidentCap(uint64_t stated);

}  // namespace thumbnail
