#include "thumbnail/imagecrush.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "imagequant/Attributes.h"
#include "imagequant/Image.h"

namespace thumbnail {

namespace {

std::unexpected<base::Error> Wrap(const char* step, const base::Error& error) {
  return base::Fail(std::string(step) + error.message());
}

// Where libpng's callbacks write: the output bytes and the message of the error that ended it.
struct PngSink {
  Bytes* out = nullptr;
  std::array<char, 256> message = {};
};

// libpng's error callback must not return: it records the message and jumps back to WritePng.
void OnPngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message.data(), sink->message.size(), "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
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
  int alphaCount = 0;
};

PngPalette ToPngPalette(const imagequant::Palette& palette) {
  PngPalette out;
  out.count = static_cast<int>(std::min<size_t>(palette.size(), out.colors.size()));
  for (int i = 0; i < out.count; ++i) {
    const imagequant::Color& c = palette[i];
    out.colors[i] = {Unpremultiply(c.r, c.a), Unpremultiply(c.g, c.a), Unpremultiply(c.b, c.a)};
    out.alphas[i] = c.a;
    if (c.a < 255) out.alphaCount = i + 1;
  }
  return out;
}

// Writes the whole PNG into sink.out; false with sink.message set when libpng fails. Nothing with
// a destructor lives in this frame, because libpng's errors arrive by longjmp.
bool WritePng(const PalettedImage& image, const PngPalette& palette, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnPngError, OnPngWarning);
  if (png == nullptr) {
    std::snprintf(sink.message.data(), sink.message.size(), "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message.data(), sink.message.size(), "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, OnPngWrite, OnPngFlush);
  png_set_compression_level(png, 9);
  // Sizes beyond 32 bits wrap to values libpng refuses or that the index check below catches.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette.colors.data(), palette.count);
  if (palette.alphaCount > 0) {
    png_set_tRNS(png, info, palette.alphas.data(), palette.alphaCount, nullptr);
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
  png_destroy_write_struct(&png, &info);
  return true;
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

base::Result<Bytes> encodePalettedPng(const PalettedImage& image) {
  PngPalette palette = ToPngPalette(image.palette);
  Bytes out;
  PngSink sink;
  sink.out = &out;
  if (!WritePng(image, palette, sink)) return base::Fail(std::string(sink.message.data()));
  return out;
}

// libimagequant runs on GNU OpenMP; the one call we need from its runtime, declared here so that
// any compiler can build this file without that compiler's own OpenMP headers.
extern "C" void omp_set_num_threads(int count);

base::Result<SharedBytes> crush(const Canvas& canvas, int64_t speed) {
  const int64_t width = canvas.width;
  const int64_t height = canvas.height;

  // A thumbnail-sized canvas quantizes no faster on a team of worker threads, and every calling
  // thread would otherwise keep a team of its own: the server renders on one thread per
  // connection, so hundreds of connections would mean thousands of idle workers.
  omp_set_num_threads(1);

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
  base::Result<Bytes> png = encodePalettedPng(paletted);
  if (!png) return Wrap("png.Encode: ", png.error());
  return std::make_shared<const Bytes>(std::move(*png));
}

}  // namespace thumbnail
