// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/renderRoute.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "base/lower.h"
#include "base/paths.h"
#include "thumbnail/image/pictureCost.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/stillRender.h"
#include "thumbnail/video/video.h"
#include "thumbnail/video/videoCost.h"

namespace thumbnail {

namespace {

// A still picture's header is read twice: for the cost, by a probe that must not keep the file
// open while the render waits, and for the render. Both read it through the format's own step,
// so the cost admitted and what the decoder then may hold cannot disagree.
base::Result<std::unique_ptr<Picture>> ReadStillHeader(const RoutedFile& file) {
  const PictureFormat* format = FindPictureFormat(file.lowered_extension);
  if (format == nullptr) return base::Fail(ErrUnsupportedFiletype);
  return ReadPictureHeader(*format, file.file.fd());
}

base::Result<RenderCost> StillCost(const RenderSpec& render, const RoutedFile& file) {
  auto picture = ReadStillHeader(file);
  if (!picture) return base::Fail(picture.error());
  return RenderCost{StillRenderBytes(**picture, render.width, render.height)};
}

base::Result<SharedBytes> StillRender(const RenderSpec& render, const RoutedFile& file,
                                      uint64_t admitted_bytes, base::ChildWatch*) {
  auto picture = ReadStillHeader(file);
  if (!picture) return base::Fail(picture.error());
  // The decoding may hold no more than its share of what was admitted, however the file has
  // changed since its probe.
  (*picture)->LimitBytes(
      std::min((*picture)->DecodeBytes(render.width, render.height), admitted_bytes));
  return RenderScaledImage(render, **picture);
}

base::Result<RenderCost> VideoCost(const RenderSpec&, const RoutedFile& file) {
  if (std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(file.file.fd())) {
    return RenderCost{VideoRenderBytes(*frame)};
  }
  return RenderCost{UnprobedVideoRenderBytes(), UnprobedVideoRenderBytes};
}

// ffmpeg opens the video itself; the file opened here tells whether it was replaced meanwhile.
// The child may grow a little past what the render counted, no further: what waits was admitted
// beside it on that count. A file whose frame cannot be told counts what the largest child seen
// by now held, as a waiting render of one was raised to when it was admitted.
base::Result<SharedBytes> VideoRender(const RenderSpec& render, const RoutedFile& file,
                                      uint64_t admitted_bytes, base::ChildWatch* watch) {
  uint64_t stated = admitted_bytes;
  if (!ProbeVideoFrameSize(file.file.fd())) stated = std::max(stated, UnprobedVideoRenderBytes());
  return RenderScaledFfmpeg(render, file.path,
                            FfmpegChild{watch, VideoResidentCap(stated), file.file.fd()});
}

constexpr RenderRoute kRoutes[] = {
    {RenderQueue::Kind::kStill,
     [](std::string_view extension) { return FindPictureFormat(extension) != nullptr; }, StillCost,
     StillRender},
    {RenderQueue::Kind::kVideo, IsVideoExtension, VideoCost, VideoRender},
};

// Opens without waiting for a writer, so a named pipe cannot hold a render at its open; reads
// then block as usual.
base::Result<base::File> OpenForRender(const std::string& path) {
  auto file = base::File::OpenRead(path, O_NONBLOCK);
  if (!file) return file;
  int flags = fcntl(file->fd(), F_GETFL);
  if (flags >= 0) fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace

const RenderRoute* FindRenderRoute(std::string_view lowered_extension) {
  for (const RenderRoute& route : kRoutes) {
    if (route.takes(lowered_extension)) return &route;
  }
  return nullptr;
}

base::Result<RoutedFile> OpenToRender(const std::string& path) {
  auto file = OpenForRender(path);
  if (!file) return base::Fail(file.error());
  std::string lowered = base::ToLower(base::Ext(path));
  const RenderRoute* route = FindRenderRoute(lowered);
  if (route == nullptr) return base::Fail(ErrUnsupportedFiletype);
  // Nothing is read from what is not a regular file: a named pipe would hold the render in its
  // read (or ffmpeg in its open) forever, without using the processor time ffmpeg's limit counts.
  if (base::Status regular = base::RequireRegularFile(file->fd(), path); !regular) {
    return base::Fail(regular.error());
  }
  return RoutedFile{path, std::move(lowered), *std::move(file), route};
}

}  // namespace thumbnail
