// SPDX-License-Identifier: GPL-3.0-or-later
// Image: the handle over an RGBA picture handed to libimagequant (liq_image), and NewImage, which
// gives the library its own copy of the pixels. One thread at a time per image and its results.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "imagequant/Attributes.h"
#include "imagequant/Result.h"

struct liq_image;

namespace imagequant {

// The handle's record, shared with the results made from it so that they can see `released`.
// The library image reads `pixels` until it is destroyed; both go together in Image::Release.
struct ImageRecord {
  liq_image* p = nullptr;
  int64_t w = 0;
  int64_t h = 0;
  bool released = false;
  std::unique_ptr<uint8_t[]> pixels;
};

// The handle's hold on its record: releasing the record when the handle goes, keeping it alive
// for as long as the handle holds it.
struct ReleaseRecord {
  void operator()(ImageRecord* record) const;
  std::shared_ptr<ImageRecord> shared;
};

class Image {
 public:
  Image(Image&& other) noexcept = default;
  Image& operator=(Image&& other) noexcept = default;
  // Releases the library image and the pixel copy unless Release already did.
  ~Image() = default;

  liq_image* p() const;  // null once released or moved from
  int64_t w() const;
  int64_t h() const;
  bool released() const;  // true once released (and for a moved-from handle)

  // A palette for this picture with the given settings. ErrUseAfterFree once released.
  base::Result<Result> Quantize(const Attributes& attributes);

  // Destroys the library image, then frees the pixel copy; a second Release does nothing.
  void Release();

 private:
  friend base::Result<Image> NewImage(const Attributes&, std::span<const uint8_t>, int64_t, int64_t,
                                      double);
  explicit Image(std::shared_ptr<ImageRecord> record);

  std::unique_ptr<ImageRecord, ReleaseRecord> record_;
};

// A picture of width x height pixels from rgba (r, g, b, a per pixel, rows from the top), copied
// so the caller's bytes are not referenced afterwards. Gamma 0 is the library's default. Any
// refusal, including rgba shorter than width x height x 4 bytes, is "Failed to create image
// (invalid argument)".
base::Result<Image> NewImage(const Attributes& attributes, std::span<const uint8_t> rgba,
                             int64_t width, int64_t height, double gamma);

}  // namespace imagequant
