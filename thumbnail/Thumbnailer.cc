// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/Thumbnailer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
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

namespace thumbnail {

const base::Error ErrInvalidFormat("Invalid format parameter");
const base::Error ErrUnsupportedFiletype("Unsupported filetype");

namespace {

constexpr std::array<std::string_view, 8> kVideoExtensions = {".avi", ".flv", ".mkv",  ".mp4",
                                                              ".ogm", ".rm",  ".rmvb", ".wmv"};

bool IsVideoExtension(std::string_view lowered) {
  for (std::string_view known : kVideoExtensions) {
    if (lowered == known) return true;
  }
  return false;
}

// The still-picture decoder for a lower-cased extension, or null when it names none.
using Decoder = base::Result<std::unique_ptr<Picture>> (*)(int fd);

Decoder StillDecoder(std::string_view lowered) {
  if (lowered == ".gif") return DecodeGif;
  if (lowered == ".jpg" || lowered == ".jpeg") return DecodeJpeg;
  if (lowered == ".png") return DecodePng;
  return nullptr;
}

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

}  // namespace

bool FiletypeSupported(std::string_view extension) {
  std::string lowered = base::ToLower(extension);
  return StillDecoder(lowered) != nullptr || IsVideoExtension(lowered);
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
  Decoder decode = StillDecoder(lowered);
  const bool video = decode == nullptr && IsVideoExtension(lowered);
  if (decode == nullptr && !video) return base::Fail(ErrUnsupportedFiletype);
  // ffmpeg opens the path itself, and its open of a named pipe (or its read of a terminal)
  // waits forever without using the processor time its limit counts.
  if (video && !IsRegularFile(file->fd())) {
    return base::Fail("Not a regular file for '" + path + "'\n");
  }

  // Only what will really render waits: failures above answer at once.
  std::optional<RenderQueue::Ticket> ticket =
      queue == nullptr
          ? std::nullopt
          : queue->Admit(EstimateRenderBytes(file->fd(), lowered, width_, height_), abandoned);
  if (queue != nullptr && !ticket) return base::Fail(ErrRenderAbandoned);
  renders_started_.fetch_add(1);
  if (video) return RenderScaledFfmpeg(path);
  auto picture = decode(file->fd());
  if (!picture) return base::Fail(picture.error());
  return RenderScaledImage(**picture);
}

}  // namespace thumbnail
