// SPDX-License-Identifier: GPL-3.0-or-later
// The words every part of the thumbnail engine speaks: thumbnail bytes, the format codes, the
// description of one render, the engine's errors and a caller's wait for a render. Constants and
// immutable values only, safe to read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace thumbnail {

// One complete encoded picture (PNG or JPEG). Shared read-only by the cache and every caller.
using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

using OutputFormat = uint8_t;
using AspectFormat = uint8_t;
using ScaleFormat = uint8_t;

inline constexpr OutputFormat OutputPngCrush = 2;
inline constexpr OutputFormat OutputJpeg = 3;
inline constexpr AspectFormat AspectPadded = 80;
inline constexpr ScaleFormat ScaleNearest = 120;
inline constexpr ScaleFormat ScaleBlend4 = 121;

// How long one render may take by the clock, a still picture's decoding or a video's ffmpeg child:
// long enough for any real picture or a 4K video on a slow, busy machine (ffmpeg's own limit is
// 10 s of processor time); short enough that a render stalled on hostile input or on a read gives
// its slot back.
inline constexpr std::chrono::milliseconds kRenderWallClock{60'000};

// What one render reads of its Thumbnailer: the box, the output format, the scale format of still
// pictures, and how long a still picture's decoding and a video's ffmpeg may take by the clock.
struct RenderSpec {
  int64_t width = 0;
  int64_t height = 0;
  OutputFormat ofmt = OutputPngCrush;
  ScaleFormat sfmt = ScaleBlend4;
  std::chrono::milliseconds still_wall_clock = kRenderWallClock;
  std::chrono::milliseconds video_wall_clock = kRenderWallClock;
};

extern const base::Error ErrInvalidFormat;        // "Invalid format parameter"
extern const base::Error ErrUnsupportedFiletype;  // "Unsupported filetype"
// Given to the callers of a render that nobody wanted any more; never sent to a client.
extern const base::Error ErrRenderAbandoned;  // "Render abandoned: the client went away"
// "Invalid thumbnail size %dx%d": the refusal of a box, for stills and videos alike.
base::Error InvalidBoxError(int64_t width, int64_t height);

// Receives a render's result, once, on whichever thread has it. It must not throw.
using RenderDone = std::function<void(base::Result<SharedBytes>)>;

// A caller's wait for a render.
class RenderWait {
 public:
  virtual ~RenderWait() = default;
  // The caller's client went away: withdraws the waiter, whose RenderDone then gets
  // ErrRenderAbandoned at once, on this thread, unless it was called already. From any thread,
  // any number of times; never blocks for a render.
  virtual void Cancel() = 0;
};

}  // namespace thumbnail
