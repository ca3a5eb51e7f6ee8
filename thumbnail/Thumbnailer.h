// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail engine's record: the box, the format codes, the cache of finished thumbnails, the
// renders in progress and the admission of renders. What a file costs and how it is rendered come
// from its row of the routing table (renderRoute.h), given a RenderSpec. A
// Thumbnailer never changes after construction except for its cache, its queue and its renders in
// progress, each behind a lock of its own; RenderFileAsync may be called from any number of
// threads at once. Admitted renders run on threads of its own, at most one per slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/error.h"
#include "base/lru.h"
#include "thumbnail/admission/renderBudget.h"
#include "thumbnail/admission/singleFlight.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// True when the extension (with its leading dot), lower-cased, names a still picture or a video
// that the engine renders.
bool FiletypeSupported(std::string_view extension);

class RenderQueue;  // admission of renders (renderQueue.h)

// What a Thumbnailer's renders may take: the memory budget and slots of its renders, and how
// long one ffmpeg child may run by the clock.
struct ThumbnailerLimits {
  RenderLimits renders;
  std::chrono::milliseconds video_wall_clock = kRenderWallClock;
};

class Thumbnailer {
 public:
  // Through the cache, without holding the calling thread: `done` gets the result exactly once.
  // A hit, and a failure found before any wait (open error, unsupported name), call it at once
  // on this thread, before this returns. A miss joins the render of the same path in progress,
  // or probes the file's cost, closes it and waits as a record for admission against the budget;
  // the render then reopens the file on one of the Thumbnailer's threads, which calls `done`.
  // The returned handle's Cancel withdraws the waiter (its `done` gets ErrRenderAbandoned at
  // once); a render that nobody waits for any more is not started.
  std::shared_ptr<RenderWait> RenderFileAsync(std::string path, RenderDone done);
  // Without the cache and without waiting: one render, now, on the calling thread.
  base::Result<SharedBytes> RenderFile_NoCache(const std::string& path);

  // What each of its renders reads: the box, the formats and the wall clocks.
  RenderSpec render_spec() const;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  OutputFormat ofmt() const { return ofmt_; }
  AspectFormat afmt() const { return afmt_; }
  ScaleFormat sfmt() const { return sfmt_; }
  const ThumbnailerLimits& limits() const { return limits_; }

  // Still pictures decoded and ffmpeg children started so far; for tests and benchmarks.
  uint64_t renders_started() const { return renders_started_.load(); }

  // The admission queue and the flights in progress; for tests and benchmarks.
  const RenderQueue& queue() const { return *queue_; }
  size_t flights() const { return flights_->flights(); }

  // Called with the path as each render starts, on the render's thread, before the file is
  // (re)opened; it may throw or block. For tests: set it before the first render.
  void SetRenderStartHookForTesting(std::function<void(const std::string&)> hook) {
    render_start_hook_ = std::move(hook);
  }

  ~Thumbnailer();

 private:
  friend std::shared_ptr<Thumbnailer> NewThumbnailerLimited(int64_t, int64_t, int64_t, OutputFormat,
                                                            AspectFormat, ScaleFormat,
                                                            ThumbnailerLimits);
  using Cache = base::LruMap<std::string, SharedBytes>;
  Thumbnailer(int64_t width, int64_t height, OutputFormat ofmt, AspectFormat afmt, ScaleFormat sfmt,
              std::unique_ptr<Cache> cache, ThumbnailerLimits limits);

  // The route of a file's name (renderRoute.h), and what its render will hold; the file is
  // opened for the probe and closed again, so that no descriptor is held while it waits.
  struct Admission;
  base::Result<Admission> Probe(const std::string& path);
  // Opens the file and renders it, now; a still picture's decoding may hold at most
  // `admitted_bytes` (what its probe was admitted with).
  // `watch` is told of a video's ffmpeg child while it runs.
  base::Result<SharedBytes> RenderNow(const std::string& path, uint64_t admitted_bytes,
                                      base::ChildWatch* watch = nullptr);
  // Starts the render of a new flight: its admission, then its run on a queue thread.
  void StartFlight(const std::string& path, const std::shared_ptr<SingleFlight::Flight>& flight);

  const int64_t width_;
  const int64_t height_;
  const OutputFormat ofmt_;
  const AspectFormat afmt_;
  const ScaleFormat sfmt_;
  const std::unique_ptr<Cache> thumbCache;
  const ThumbnailerLimits limits_;
  std::function<void(const std::string&)> render_start_hook_;
  std::atomic<uint64_t> renders_started_{0};
  const std::unique_ptr<SingleFlight> flights_;
  // Last, so that it goes first: its threads end while what they use is still there.
  const std::unique_ptr<RenderQueue> queue_;
};

// A cache size below 1 is fatal: "Must provide a positive size" on standard error, exit status 2.
std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cache_size);
std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cache_size,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt);
// The same with the given limits instead of the machine's (MachineRenderLimits, kRenderWallClock).
std::shared_ptr<Thumbnailer> NewThumbnailerLimited(int64_t width, int64_t height,
                                                   int64_t cache_size, OutputFormat ofmt,
                                                   AspectFormat afmt, ScaleFormat sfmt,
                                                   ThumbnailerLimits limits);

}  // namespace thumbnail
