// SPDX-License-Identifier: GPL-3.0-or-later
// The paletted picture written with libpng, whose errors arrive by longjmp.
#include "thumbnail/encode/palettePng.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <string>

namespace thumbnail {

namespace {

// The write struct with its info, and where libpng's callbacks write: the output bytes and the
// message of the error that ended it. Frees what libpng made, however the writing ended.
struct PngWriter {
  ~PngWriter() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }

  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes* out = nullptr;
  std::array<char, 256> message = {};
};

// libpng's error callback must not return: it records the message and jumps back to WritePng.
void OnPngError(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
  std::snprintf(writer->message.data(), writer->message.size(), "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    writer->out->insert(writer->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  // Outside the handler, so that the jump leaves no exception behind.
  if (!stored) png_error(png, "out of memory");
}

void OnPngFlush(png_structp) {}

// A premultiplied channel as straight colour: alpha 255 leaves it, alpha 0 makes it 0, otherwise
// c * 65535 / a shifted right by 8 bits. The quantizer's averaged entries can hold a channel above
// their alpha; that saturates at 255 instead of wrapping round to a dark colour.
uint8_t Unpremultiply(uint8_t channel, uint8_t alpha) {
  if (alpha == 255) return channel;
  if (alpha == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>((uint32_t{channel} * 65535 / alpha) >> 8, 255));
}

// The PLTE and tRNS contents; tRNS runs up to the last entry whose alpha is below 255.
struct PngPalette {
  std::array<png_color, 256> colors = {};
  std::array<png_byte, 256> alphas = {};
  int count = 0;
  int alpha_count = 0;
};

PngPalette ToPngPalette(const imagequant::Palette& palette) {
  PngPalette out;
  out.count = static_cast<int>(std::min<size_t>(palette.size(), out.colors.size()));
  for (int i = 0; i < out.count; ++i) {
    const imagequant::Color& c = palette[i];
    out.colors[i] = {Unpremultiply(c.r, c.a), Unpremultiply(c.g, c.a), Unpremultiply(c.b, c.a)};
    out.alphas[i] = c.a;
    if (c.a < 255) out.alpha_count = i + 1;
  }
  return out;
}

// Writes the whole PNG into writer.out; false with writer.message set when libpng fails. Nothing
// with a destructor lives in this frame, because libpng's errors arrive by longjmp.
bool WritePng(const PalettedImage& image, const PngPalette& palette, PngWriter& writer) {
  png_structp png = writer.png;
  png_infop info = writer.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &writer, OnPngWrite, OnPngFlush);
  png_set_compression_level(png, 9);
  // Sizes beyond 32 bits wrap to values libpng refuses or that the index check below catches.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette.colors.data(), palette.count);
  if (palette.alpha_count > 0) {
    png_set_tRNS(png, info, palette.alphas.data(), palette.alpha_count, nullptr);
  }
  if (image.width < 0 || image.height < 0 ||
      image.indices.size() / static_cast<size_t>(std::max<int64_t>(image.width, 1)) <
          static_cast<size_t>(image.height)) {
    png_error(png, "index array smaller than the picture");
  }
  png_write_info(png, info);
  for (int64_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.indices.data() + y * image.width);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

base::Result<Bytes> EncodePalettedPng(const PalettedImage& image) {
  PngPalette palette = ToPngPalette(image.palette);
  Bytes out;
  PngWriter writer;
  writer.out = &out;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, OnPngError, OnPngWarning);
  if (writer.png == nullptr) return base::Fail("out of memory");
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return base::Fail("out of memory");
  if (!WritePng(image, palette, writer)) return base::Fail(std::string(writer.message.data()));
  return out;
}

}  // namespace thumbnail
