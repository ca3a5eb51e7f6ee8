// The thumbnail engine's record: the box, the format codes and the cache of finished thumbnails.
// A Thumbnailer never changes after construction except for its cache, whose operations each hold
// the cache's lock; RenderFile may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lru.h"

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

extern const base::Error ErrInvalidFormat;        // "Invalid format parameter"
extern const base::Error ErrUnsupportedFiletype;  // "Unsupported filetype"

// True when the extension (with its leading dot), lower-cased, is one of the twelve supported.
bool FiletypeSupported(std::string_view extension);

class Picture;  // a decoded still picture (image.h)

class Thumbnailer {
 public:
  // Through the cache: a hit returns the stored bytes without touching the file.
  base::Result<SharedBytes> RenderFile(const std::string& path);
  // The same without the cache.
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

 private:
  friend std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t, int64_t, int64_t, OutputFormat,
                                                       AspectFormat, ScaleFormat);
  using Cache = base::LruMap<std::string, SharedBytes>;
  Thumbnailer(int64_t width, int64_t height, OutputFormat ofmt, AspectFormat afmt, ScaleFormat sfmt,
              std::unique_ptr<Cache> cache);

  const int64_t width_;
  const int64_t height_;
  const OutputFormat ofmt_;
  const AspectFormat afmt_;
  const ScaleFormat sfmt_;
  const std::unique_ptr<Cache> thumbCache;
};

// A cache size below 1 is fatal: "Must provide a positive size" on standard error, exit status 2.
std::shared_ptr<Thumbnailer> NewThumbnailer(int64_t width, int64_t height, int64_t cacheSize);
std::shared_ptr<Thumbnailer> NewThumbnailerEx(int64_t width, int64_t height, int64_t cacheSize,
                                              OutputFormat ofmt, AspectFormat afmt,
                                              ScaleFormat sfmt);

}  // namespace thumbnail
