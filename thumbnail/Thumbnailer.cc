// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/Thumbnailer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/lower.h"
#include "base/paths.h"
#include "thumbnail/admission/renderCost.h"
#include "thumbnail/admission/renderQueue.h"
#include "thumbnail/admission/singleFlight.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/stillRender.h"
#include "thumbnail/video/video.h"
#include "thumbnail/video/videoCost.h"

namespace thumbnail {

namespace {

// Opens without waiting for a writer, so a named pipe cannot hold a render at its open; reads
// then block as usual.
base::Result<base::File> OpenForRender(const std::string& path) {
  auto file = base::File::OpenRead(path, O_NONBLOCK);
  if (!file) return file;
  int flags = fcntl(file->fd(), F_GETFL);
  if (flags >= 0) fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

bool IsRegularFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// An opened file that the engine renders: a picture of `format`, or a video when it is null.
struct OpenedRender {
  base::File file;
  const PictureFormat* format;
};

base::Result<OpenedRender> OpenToRender(const std::string& path) {
  // The open comes first, so a missing file fails the same way whatever its name.
  auto file = OpenForRender(path);
  if (!file) return base::Fail(file.error());
  std::string lowered = base::ToLower(base::Ext(path));
  const PictureFormat* format = FindPictureFormat(lowered);
  if (format == nullptr && !IsVideoExtension(lowered)) return base::Fail(ErrUnsupportedFiletype);
  // Nothing is read from what is not a regular file: a named pipe would hold the render in its
  // read (or ffmpeg in its open) forever, without using the processor time ffmpeg's limit counts.
  if (!IsRegularFile(file->fd())) return base::Fail("Not a regular file for '" + path + "'\n");
  return OpenedRender{*std::move(file), format};
}

}  // namespace

bool FiletypeSupported(std::string_view extension) {
  std::string lowered = base::ToLower(extension);
  return FindPictureFormat(lowered) != nullptr || IsVideoExtension(lowered);
}

Thumbnailer::Thumbnailer(int64_t width, int64_t height, OutputFormat ofmt, AspectFormat afmt,
                         ScaleFormat sfmt, std::unique_ptr<Cache> cache, ThumbnailerLimits limits)
    : width_(width),
      height_(height),
      ofmt_(ofmt),
      afmt_(afmt),
      sfmt_(sfmt),
      thumbCache(std::move(cache)),
      limits_(limits),
      flights_(std::make_unique<SingleFlight>()),
      queue_(std::make_unique<RenderQueue>(limits.renders)) {}

Thumbnailer::~Thumbnailer() = default;

RenderSpec Thumbnailer::render_spec() const {
  RenderSpec render;
  render.width = width_;
  render.height = height_;
  render.ofmt = ofmt_;
  render.sfmt = sfmt_;
  render.video_wall_clock = limits_.ffmpeg_wall_clock;
  return render;
}

std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cache_size) {
  return NewThumbnailerEx(width, height, cache_size, OutputPngCrush, AspectPadded, ScaleBlend4);
}

std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cache_size,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt) {
  return NewThumbnailerLimited(width, height, cache_size, ofmt, afmt, sfmt,
                               ThumbnailerLimits{MachineRenderLimits(), kFfmpegWallClock});
}

std::shared_ptr<Thumbnailer> NewThumbnailerLimited(int64_t width, int64_t height,
                                                   int64_t cache_size, OutputFormat ofmt,
                                                   AspectFormat afmt, ScaleFormat sfmt,
                                                   ThumbnailerLimits limits) {
  auto cache = Thumbnailer::Cache::New(cache_size);
  if (!cache) {
    // Nobody can recover from a cache without room; the process stops here.
    std::fprintf(stderr, "%s\n", cache.error().message().c_str());
    std::exit(2);
  }
  return std::shared_ptr<Thumbnailer>(
      new Thumbnailer(width, height, ofmt, afmt, sfmt, std::move(*cache), limits));
}

void RenderCancel::Cancel() {
  std::shared_ptr<RenderWait> wait;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wait = wait_;
  }
  if (wait) wait->Cancel();
}

bool RenderCancel::Attach(std::shared_ptr<RenderWait> wait) {
  std::lock_guard lock(mutex_);
  wait_ = std::move(wait);
  return !cancelled_;
}

void RenderCancel::Detach() {
  std::shared_ptr<RenderWait> wait;  // released outside the lock
  std::lock_guard lock(mutex_);
  wait.swap(wait_);
}

struct Thumbnailer::Admission {
  uint64_t bytes;
  RenderQueue::Kind kind;
};

std::shared_ptr<RenderWait> Thumbnailer::RenderFileAsync(std::string path, RenderDone done) {
  std::optional<SharedBytes> cached;
  std::optional<SingleFlight::Joined> joined;
  base::Status looked = base::Guard([&]() -> base::Status {
    cached = thumbCache->Get(path);
    // Rendering runs outside the cache's lock; concurrent misses of one path share one render.
    if (!cached) joined = flights_->Join(path, done);
    return {};
  });
  if (!looked) {
    done(base::Fail(looked.error()));  // still ours: a failed Join keeps nothing
    return FinishedWait();
  }
  if (cached) {
    done(*std::move(cached));
    return FinishedWait();
  }
  if (joined->started) StartFlight(path, joined->started);
  return std::move(joined->wait);
}

void Thumbnailer::StartFlight(const std::string& path,
                              const std::shared_ptr<SingleFlight::Flight>& flight) {
  base::Status started = base::Guard([&]() -> base::Status {
    // A render that ended between the lookup and the join has filled the cache already.
    if (std::optional<SharedBytes> cached = thumbCache->Get(path)) {
      flights_->Finish(flight, *std::move(cached));
      return {};
    }
    // Only what will really render waits: failures of the probe answer at once.
    base::Result<Admission> admission = Probe(path);
    if (!admission) {
      flights_->Finish(flight, base::Fail(admission.error()));
      return {};
    }
    RenderQueue::Job job;
    job.bytes = admission->bytes;
    job.kind = admission->kind;
    // A video's child grows to its peak as it runs: the queue watches how far it has come.
    // The watch also stops the child when every waiter has gone.
    std::shared_ptr<base::ChildWatch> watch;
    if (job.kind == RenderQueue::Kind::kVideo) {
      watch = std::make_shared<base::ChildWatch>();
      job.resident = [watch] { return watch->ResidentBytes(); };
    }
    job.run = [this, path, flight, watch, admitted = admission->bytes] {
      // Admitted after everybody left: not started.
      if (flights_->Abandoned(flight)) {
        flights_->Finish(flight, base::Fail(ErrRenderAbandoned));
        return;
      }
      base::Result<SharedBytes> rendered = base::Guard([&]() -> base::Result<SharedBytes> {
        auto result = RenderNow(path, admitted, watch.get());
        // Cached before the flight ends, so that a caller after it finds the bytes.
        if (result) thumbCache->Add(path, *result);
        return result;
      });
      flights_->Finish(flight, rendered);
    };
    job.dropped = [this, flight](const base::Error& reason) {
      flights_->Finish(flight, base::Fail(reason));
    };
    const RenderQueue::Place place = queue_->Submit(std::move(job));
    // Nobody waits any more: a render still queued leaves the queue, a video's child is
    // stopped, and its slot goes to the next render.
    flights_->OnAbandoned(flight, [this, place, watch] {
      queue_->Withdraw(place);
      if (watch) watch->Stop();
    });
    return {};
  });
  if (!started) flights_->Finish(flight, base::Fail(started.error()));
}

base::Result<SharedBytes> Thumbnailer::RenderFile(const std::string& path, RenderCancel* cancel) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<base::Result<SharedBytes>> result;
  };
  return base::Guard([&]() -> base::Result<SharedBytes> {
    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<RenderWait> wait =
        RenderFileAsync(path, [outcome](base::Result<SharedBytes> result) {
          // Notified under the lock: the waiting caller may return and drop its share as soon
          // as it sees the result.
          std::lock_guard lock(outcome->mutex);
          outcome->result = std::move(result);
          outcome->arrived.notify_all();
        });
    if (cancel != nullptr && !cancel->Attach(wait)) wait->Cancel();
    std::unique_lock lock(outcome->mutex);
    outcome->arrived.wait(lock, [&] { return outcome->result.has_value(); });
    base::Result<SharedBytes> result = *std::move(outcome->result);
    lock.unlock();
    if (cancel != nullptr) cancel->Detach();
    return result;
  });
}

base::Result<SharedBytes> Thumbnailer::RenderFile_NoCache(const std::string& path) {
  return base::Guard([&] { return RenderNow(path, UINT64_MAX); });
}

// The file is opened, checked and its header read twice: for the probe, which must not keep it
// open while the render waits, and for the render. Both read the header through the format's own
// step, so the cost admitted and what the decoder then may hold cannot disagree.
base::Result<Thumbnailer::Admission> Thumbnailer::Probe(const std::string& path) {
  auto opened = OpenToRender(path);
  if (!opened) return base::Fail(opened.error());
  if (opened->format == nullptr) {
    return Admission{EstimateVideoRenderBytes(opened->file.fd()), RenderQueue::Kind::kVideo};
  }
  auto picture = ReadPictureHeader(*opened->format, opened->file.fd());
  if (!picture) return base::Fail(picture.error());
  return Admission{StillRenderBytes(**picture, width_, height_), RenderQueue::Kind::kStill};
}

base::Result<SharedBytes> Thumbnailer::RenderNow(const std::string& path, uint64_t admitted_bytes,
                                                 base::ChildWatch* watch) {
  if (render_start_hook_) render_start_hook_(path);
  auto opened = OpenToRender(path);
  if (!opened) return base::Fail(opened.error());
  renders_started_.fetch_add(1);
  if (opened->format == nullptr) return RenderScaledFfmpeg(render_spec(), path, watch);
  auto picture = ReadPictureHeader(*opened->format, opened->file.fd());
  if (!picture) return base::Fail(picture.error());
  // The decoding may hold no more than its share of what was admitted, however the file has
  // changed since its probe.
  (*picture)->LimitBytes(std::min((*picture)->DecodeBytes(width_, height_), admitted_bytes));
  return RenderScaledImage(render_spec(), **picture);
}

}  // namespace thumbnail
