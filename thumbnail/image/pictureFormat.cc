// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/pictureFormat.h"

#include <string>

namespace thumbnail {

// Each defined beside its decoder.
extern const PictureFormat kGifFormat;
extern const PictureFormat kJpegFormat;
extern const PictureFormat kPngFormat;

namespace {

// Holds only addresses, so it is a compile-time constant although the formats are defined in other
// files.
constexpr const PictureFormat* kFormats[] = {&kGifFormat, &kJpegFormat, &kPngFormat};

}  // namespace

const PictureFormat* FindPictureFormat(std::string_view lowered_extension) {
  for (const PictureFormat* format : kFormats) {
    for (std::string_view extension : format->extensions) {
      // The match is exact: ".JPG" or "jpg" without its dot finds nothing.
      if (extension == lowered_extension) return format;
    }
  }
  return nullptr;
}

base::Result<std::unique_ptr<Picture>> ReadPictureHeader(const PictureFormat& format, int fd) {
  auto picture = format.read_header(fd);
  // A failed header step passes its own error on, before the picture is dereferenced.
  if (!picture) return picture;
  const Bounds& bounds = (*picture)->bounds();
  const uint64_t width = static_cast<uint64_t>(bounds.max_x - bounds.min_x);
  const uint64_t height = static_cast<uint64_t>(bounds.max_y - bounds.min_y);
  // Dividing the limit avoids a product that could overflow, and testing height first avoids
  // dividing by zero. For 65535x65535, 500000000 / 65535 gives 7629, which the width exceeds.
  if (height != 0 && width > kMaxPicturePixels / height) {
    return base::Fail("Image too large to thumbnail: " + std::to_string(width) + "x" +
                      std::to_string(height) + " pixels, more than " +
                      std::to_string(kMaxPicturePixels));
  }
  return picture;
}

}  // namespace thumbnail
