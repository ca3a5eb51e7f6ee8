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
#include "thumbnail/image.h"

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
                         ScaleFormat sfmt, std::unique_ptr<Cache> cache)
    : width_(width),
      height_(height),
      ofmt_(ofmt),
      afmt_(afmt),
      sfmt_(sfmt),
      thumbCache(std::move(cache)) {}

std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cacheSize) {
  return NewThumbnailerEx(width, height, cacheSize, OutputPngCrush, AspectPadded, ScaleBlend4);
}

std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cacheSize,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt) {
  auto cache = Thumbnailer::Cache::New(cacheSize);
  if (!cache) {
    // Nobody can recover from a cache without room; the process stops here.
    std::fprintf(stderr, "%s\n", cache.error().message().c_str());
    std::exit(2);
  }
  return std::shared_ptr<Thumbnailer>(
      new Thumbnailer(width, height, ofmt, afmt, sfmt, std::move(*cache)));
}

base::Result<SharedBytes> Thumbnailer::RenderFile(const std::string& path) {
  if (std::optional<SharedBytes> hit = thumbCache->Get(path)) return *std::move(hit);
  // Rendering runs outside the cache's lock; concurrent misses of one path both render.
  auto rendered = RenderFile_NoCache(path);
  if (rendered) thumbCache->Add(path, *rendered);
  return rendered;
}

base::Result<SharedBytes> Thumbnailer::RenderFile_NoCache(const std::string& path) {
  // The open comes first, so a missing file fails the same way whatever its name.
  auto file = OpenForRender(path);
  if (!file) return base::Fail(file.error());

  std::string lowered = base::ToLower(base::Ext(path));
  if (Decoder decode = StillDecoder(lowered)) {
    auto picture = decode(file->fd());
    if (!picture) return base::Fail(picture.error());
    return RenderScaledImage(**picture);
  }
  if (IsVideoExtension(lowered)) {
    // ffmpeg opens the path itself, and its open of a named pipe (or its read of a terminal)
    // waits forever without using the processor time its limit counts.
    if (!IsRegularFile(file->fd())) {
      return base::Fail("Not a regular file for '" + path + "'\n");
    }
    return RenderScaledFfmpeg(path);
  }
  return base::Fail(ErrUnsupportedFiletype);
}

}  // namespace thumbnail
