// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/Thumbnailer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/lower.h"
#include "thumbnail/admission/renderQueue.h"
#include "thumbnail/admission/singleFlight.h"
#include "thumbnail/renderRoute.h"

namespace thumbnail {

bool FiletypeSupported(std::string_view extension) {
  return FindRenderRoute(base::ToLower(extension)) != nullptr;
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
  render.video_wall_clock = limits_.video_wall_clock;
  return render;
}

std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cache_size) {
  return NewThumbnailerEx(width, height, cache_size, OutputPngCrush, AspectPadded, ScaleBlend4);
}

std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cache_size,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt) {
  return NewThumbnailerLimited(width, height, cache_size, ofmt, afmt, sfmt,
                               ThumbnailerLimits{MachineRenderLimits(), kRenderWallClock});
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

struct Thumbnailer::Admission {
  RenderCost cost;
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
    job.bytes = admission->cost.bytes;
    job.kind = admission->kind;
    if (admission->cost.restate) job.restate = admission->cost.restate;
    // A video's child grows to its peak as it runs: the queue watches how far it has come.
    // The watch also stops the child when every waiter has gone.
    std::shared_ptr<base::ChildWatch> watch;
    if (job.kind == RenderQueue::Kind::kVideo) {
      watch = std::make_shared<base::ChildWatch>();
      job.resident = [watch] { return watch->ResidentBytes(); };
    }
    job.run = [this, path, flight, watch, admitted = admission->cost.bytes] {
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

base::Result<SharedBytes> Thumbnailer::RenderFile_NoCache(const std::string& path) {
  return base::Guard([&] { return RenderNow(path, UINT64_MAX); });
}

base::Result<Thumbnailer::Admission> Thumbnailer::Probe(const std::string& path) {
  auto routed = OpenToRender(path);
  if (!routed) return base::Fail(routed.error());
  base::Result<RenderCost> cost = routed->route->cost(render_spec(), *routed);
  if (!cost) return base::Fail(cost.error());
  return Admission{*cost, routed->route->kind};
}

base::Result<SharedBytes> Thumbnailer::RenderNow(const std::string& path, uint64_t admitted_bytes,
                                                 base::ChildWatch* watch) {
  if (render_start_hook_) render_start_hook_(path);
  auto routed = OpenToRender(path);
  if (!routed) return base::Fail(routed.error());
  renders_started_.fetch_add(1);
  return routed->route->render(render_spec(), *routed, admitted_bytes, watch);
}

}  // namespace thumbnail
