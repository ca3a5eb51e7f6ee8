// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/encode/imagecrush.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imagequant/Attributes.h"
#include "imagequant/Image.h"
#include "thumbnail/encode/imagecrushSteps.h"
#include "thumbnail/encode/palettePng.h"
#include "thumbnail/encode/quantizerThreads.h"

namespace thumbnail {

namespace {

std::unexpected<base::Error> Wrap(const char* step, const base::Error& error) {
  return base::Fail(std::string(step) + error.message());
}

}  // namespace

std::span<const uint8_t> imageToRgba32(const Canvas& canvas) {
  std::span<const uint8_t> bytes(canvas.pixels);
  if (canvas.width <= 0 || canvas.height <= 0) return {};
  // The 8-bit canvas already holds premultiplied r, g, b, a per pixel: its bytes are the answer.
  size_t pixels = bytes.size() / 4;
  if (pixels / static_cast<size_t>(canvas.height) < static_cast<size_t>(canvas.width)) return bytes;
  return bytes.first(static_cast<size_t>(canvas.width * canvas.height * 4));
}

PalettedImage rgb8PaletteToImage(int64_t width, int64_t height, std::span<const uint8_t> indices,
                                 imagequant::Palette palette) {
  PalettedImage image;
  image.width = width;
  image.height = height;
  image.palette = std::move(palette);
  if (width <= 0 || height <= 0) return image;
  image.indices.assign(static_cast<size_t>(width * height), 0);
  // Row y of the picture is bytes y * width to (y + 1) * width of the index array.
  std::copy_n(indices.begin(), std::min(indices.size(), image.indices.size()),
              image.indices.begin());
  return image;
}

base::Result<SharedBytes> crush(const Canvas& canvas, int64_t speed) {
  const int64_t width = canvas.width;
  const int64_t height = canvas.height;

  QuantizeOnCallingThread();

  // Declared in the order of acquisition, so every return releases result, image, attributes.
  base::Result<imagequant::Attributes> attributes = imagequant::NewAttributes();
  if (!attributes) return Wrap("NewAttributes: ", attributes.error());
  if (base::Status set = attributes->SetSpeed(speed); !set) return Wrap("SetSpeed: ", set.error());

  std::span<const uint8_t> rgba = imageToRgba32(canvas);
  base::Result<imagequant::Image> image = imagequant::NewImage(*attributes, rgba, width, height, 0);
  if (!image) return Wrap("NewImage: ", image.error());

  base::Result<imagequant::Result> result = image->Quantize(*attributes);
  if (!result) return Wrap("Quantize: ", result.error());

  base::Result<std::vector<uint8_t>> indices = result->WriteRemappedImage();
  if (!indices) return Wrap("WriteRemappedImage: ", indices.error());

  // The palette after remapping is the one the indices were written with.
  PalettedImage paletted = rgb8PaletteToImage(result->GetImageWidth(), result->GetImageHeight(),
                                              *indices, result->GetPalette());
  base::Result<Bytes> png = EncodePalettedPng(paletted);
  if (!png) return Wrap("png.Encode: ", png.error());
  // The cache keeps these bytes for long: an exact copy leaves behind the encoder's buffer,
  // whose growth made it up to twice as large.
  return std::make_shared<const Bytes>(png->begin(), png->end());
}

}  // namespace thumbnail
