// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/Thumbnailer.h"

#include <fcntl.h>
#include <sys/stat.h>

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

namespace thumbnail {

namespace {

// Opens without waiting for a writer, so a named pipe cannot hold a render at its open.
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
      queue_(std::make_unique<RenderQueue>(limits.renders)),
      flights_(std::make_unique<SingleFlight>()) {}

Thumbnailer::~Thumbnailer() = default;

RenderSpec Thumbnailer::spec() const {
  RenderSpec spec;
  spec.width = width_;
  spec.height = height_;
  spec.ofmt = ofmt_;
  spec.sfmt = sfmt_;
  spec.video_wall_clock = limits_.ffmpeg_wall_clock;
  return spec;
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

base::Result<SharedBytes> Thumbnailer::RenderFile(const std::string& path, const ClientGone& gone) {
  if (std::optional<SharedBytes> hit = thumbCache->Get(path)) return *std::move(hit);
  // Rendering runs outside the cache's lock; concurrent misses of one path share one render.
  return flights_->Do(path, gone, [&](const std::function<bool()>& abandoned) {
    // A render that ended between the lookup and here has filled the cache already.
    if (std::optional<SharedBytes> hit = thumbCache->Get(path)) {
      return base::Result<SharedBytes>(*std::move(hit));
    }
    auto rendered = RenderOpened(path, queue_.get(), abandoned);
    if (rendered) thumbCache->Add(path, *rendered);
    return rendered;
  });
}

base::Result<SharedBytes> Thumbnailer::RenderFile_NoCache(const std::string& path) {
  return RenderOpened(path, nullptr, {});
}

base::Result<SharedBytes> Thumbnailer::RenderOpened(const std::string& path, RenderQueue* queue,
                                                    const std::function<bool()>& abandoned) {
  // The open comes first, so a missing file fails the same way whatever its name.
  auto file = OpenForRender(path);
  if (!file) return base::Fail(file.error());

  std::string lowered = base::ToLower(base::Ext(path));
  const PictureFormat* format = FindPictureFormat(lowered);
  if (format == nullptr && !IsVideoExtension(lowered)) return base::Fail(ErrUnsupportedFiletype);
  // Nothing is read from what is not a regular file: a named pipe would hold the render in its
  // read (or ffmpeg in its open) forever, without using the processor time ffmpeg's limit counts.
  if (!IsRegularFile(file->fd())) return base::Fail("Not a regular file for '" + path + "'\n");

  // The picture's header is read once, here: it tells the render's cost and is then decoded.
  // Only what will really render waits: failures so far answer at once.
  std::unique_ptr<Picture> picture;
  uint64_t cost = 0;
  if (format != nullptr) {
    auto header = ReadPictureHeader(*format, file->fd());
    if (!header) return base::Fail(header.error());
    picture = *std::move(header);
    cost = StillRenderBytes(*picture, width_, height_);
    // The decoding may hold no more than its share of what is admitted.
    picture->LimitBytes(picture->DecodeBytes(width_, height_));
  } else {
    cost = MeasuredVideoRenderBytes();
  }
  std::optional<RenderQueue::Ticket> ticket =
      queue == nullptr ? std::nullopt : queue->Admit(cost, abandoned);
  if (queue != nullptr && !ticket) return base::Fail(ErrRenderAbandoned);
  renders_started_.fetch_add(1);
  if (picture == nullptr) return RenderScaledFfmpeg(spec(), path);
  return RenderScaledImage(spec(), *picture);
}

}  // namespace thumbnail
