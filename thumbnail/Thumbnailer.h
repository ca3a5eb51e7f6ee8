// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail engine's record: the box, the format codes, the cache of finished thumbnails and
// the admission of renders. A Thumbnailer never changes after construction except for its cache,
// its queue and its renders in progress, each behind a lock of its own; RenderFile may be called
// from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "thumbnail/admission/renderBudget.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// True when the extension (with its leading dot), lower-cased, names a still picture or a video
// that the engine renders.
bool FiletypeSupported(std::string_view extension);

class Picture;       // a decoded still picture (image.h)
class RenderQueue;   // admission of renders (renderQueue.h)
class SingleFlight;  // one render per path (singleFlight.h)

// What a Thumbnailer's renders may take: the memory budget and slots of RenderFile's renders,
// and how long one ffmpeg child may run by the clock.
struct ThumbnailerLimits {
  RenderLimits renders;
  std::chrono::milliseconds ffmpeg_wall_clock;
};

// Long enough for a 4K video on a slow, busy machine (ffmpeg's own limit is 10 s of processor
// time); short enough that a child stalled on a read gives its slot back.
inline constexpr std::chrono::milliseconds kFfmpegWallClock{60'000};

class Thumbnailer {
 public:
  // Whether the client that asked went away; asked while its render waits.
  using ClientGone = std::function<bool()>;

  // Through the cache: a hit returns the stored bytes without touching the file. A miss waits
  // for a render of the same path in progress, or for its admission against the memory budget.
  // A caller whose client goes away while waiting gets ErrRenderAbandoned.
  base::Result<SharedBytes> RenderFile(const std::string& path, const ClientGone& gone = {});
  // The same without the cache and without waiting: one render, now.
  base::Result<SharedBytes> RenderFile_NoCache(const std::string& path);

  // A decoded still picture fitted into the box and encoded by the output format.
  base::Result<SharedBytes> RenderScaledImage(Picture& picture);
  // A video's representative frame through one run of ffmpeg.
  base::Result<SharedBytes> RenderScaledFfmpeg(const std::string& path);

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  OutputFormat ofmt() const { return ofmt_; }
  AspectFormat afmt() const { return afmt_; }
  ScaleFormat sfmt() const { return sfmt_; }
  const ThumbnailerLimits& limits() const { return limits_; }

  // Still pictures decoded and ffmpeg children started so far; for tests and benchmarks.
  uint64_t renders_started() const { return renders_started_.load(); }

  ~Thumbnailer();

 private:
  friend std::shared_ptr<Thumbnailer> NewThumbnailerLimited(int64_t, int64_t, int64_t, OutputFormat,
                                                            AspectFormat, ScaleFormat,
                                                            ThumbnailerLimits);
  using Cache = base::LruMap<std::string, SharedBytes>;
  Thumbnailer(int64_t width, int64_t height, OutputFormat ofmt, AspectFormat afmt, ScaleFormat sfmt,
              std::unique_ptr<Cache> cache, ThumbnailerLimits limits);

  // Opens the file and renders it, after admission when `queue` is given.
  base::Result<SharedBytes> RenderOpened(const std::string& path, RenderQueue* queue,
                                         const std::function<bool()>& abandoned);

  const int64_t width_;
  const int64_t height_;
  const OutputFormat ofmt_;
  const AspectFormat afmt_;
  const ScaleFormat sfmt_;
  const std::unique_ptr<Cache> thumbCache;
  const ThumbnailerLimits limits_;
  const std::unique_ptr<RenderQueue> queue_;
  const std::unique_ptr<SingleFlight> flights_;
  std::atomic<uint64_t> renders_started_{0};
};

// A cache size below 1 is fatal: "Must provide a positive size" on standard error, exit status 2.
std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cache_size);
std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cache_size,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt);
// The same with the given limits instead of the machine's (MachineRenderLimits, kFfmpegWallClock).
std::shared_ptr<Thumbnailer> NewThumbnailerLimited(int64_t width, int64_t height,
                                                   int64_t cache_size, OutputFormat ofmt,
                                                   AspectFormat afmt, ScaleFormat sfmt,
                                                   ThumbnailerLimits limits);

}  // namespace thumbnail
