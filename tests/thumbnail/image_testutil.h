// SPDX-License-Identifier: GPL-3.0-or-later
// Test fixtures for the still-picture decoders and the scaler: small GIF, JPEG and PNG files made
// in memory with the libraries' own encoders, handed to the decoders through memory-backed file
// descriptors, and helpers that read a whole picture back. Header-only; each test owns its data.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "base/file.h"
#include "base/write.h"
#include "thumbnail/image/image.h"

namespace thumbtest {

using Bytes = std::vector<uint8_t>;
using thumbnail::Color;
using thumbnail::ColorKind;
using thumbnail::Picture;

// A memory-backed file holding the bytes, positioned at its start; closed on destruction.
class MemFile {
 public:
  explicit MemFile(const Bytes& bytes) : file_(memfd_create("fixture", MFD_CLOEXEC)) {
    if (!file_.valid()) throw std::runtime_error("memfd_create failed");
    if (!base::WriteAll(fd(), bytes.data(), bytes.size())) throw std::runtime_error("write failed");
    ::lseek(fd(), 0, SEEK_SET);
  }
  int fd() const { return file_.fd(); }

 private:
  base::File file_;
};

// ---- PNG ----

struct PngRecipe {
  int width = 1, height = 1;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlace = false;
  std::vector<png_color> palette{};  // PLTE, for palette pictures
  std::vector<uint8_t> alphas{};     // tRNS of a palette picture
  bool hasTransparentColor = false;
  png_color_16 transparentColor{};  // tRNS of a grey or truecolour picture
  // Writes row y as the file stores it (packed samples, 16-bit big-endian).
  std::function<void(int y, uint8_t* row)> fill{};
  std::vector<uint8_t> icc{};  // an ICC profile for the iCCP chunk
};

inline Bytes MakePng(const PngRecipe& recipe) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Everything with a destructor exists before setjmp, so a longjmp skips none.
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(recipe.height));
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, recipe.width, recipe.height, recipe.bitDepth, recipe.colorType,
               recipe.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!recipe.palette.empty()) {
    png_set_PLTE(png, info, recipe.palette.data(), static_cast<int>(recipe.palette.size()));
  }
  if (!recipe.alphas.empty()) {
    png_set_tRNS(png, info, recipe.alphas.data(), static_cast<int>(recipe.alphas.size()), nullptr);
  }
  if (!recipe.icc.empty()) {
    png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE, recipe.icc.data(),
                 static_cast<png_uint_32>(recipe.icc.size()));
  }
  if (recipe.hasTransparentColor) {
    png_color_16 color = recipe.transparentColor;
    png_set_tRNS(png, info, nullptr, 0, &color);
  }
  png_write_info(png, info);
  for (int y = 0; y < recipe.height; ++y) {
    rows[y].assign(png_get_rowbytes(png, info), 0);
    recipe.fill(y, rows[y].data());
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Where WithPngChunk puts a chunk: just before the first IDAT chunk, or just after the last one.
enum class ChunkPlace { kBeforeImageData, kAfterImageData };

// The PNG file with one more chunk of the four-letter `type` holding `data`, its CRC computed.
inline Bytes WithPngChunk(const Bytes& png, std::string_view type, const Bytes& data,
                          ChunkPlace place) {
  auto be32 = [](const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  size_t first_data = 0, after_data = 0;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + be32(&png[at])) {
    if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) != "IDAT") continue;
    if (first_data == 0) first_data = at;
    after_data = at + 12 + be32(&png[at]);
  }
  if (first_data == 0 || type.size() != 4) throw std::runtime_error("not a PNG with image data");
  Bytes chunk(12 + data.size());
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) chunk[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::copy(type.begin(), type.end(), chunk.begin() + 4);
  std::copy(data.begin(), data.end(), chunk.begin() + 8);
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size())));
  for (int i = 0; i < 4; ++i)
    chunk[8 + data.size() + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Bytes out = png;
  const size_t at = place == ChunkPlace::kBeforeImageData ? first_data : after_data;
  out.insert(out.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
  return out;
}

// ---- JPEG ----

struct JpegRecipe {
  int width = 1, height = 1;
  int components = 3;
  J_COLOR_SPACE inSpace = JCS_RGB;      // what fill writes
  J_COLOR_SPACE fileSpace = JCS_YCbCr;  // what the file stores
  bool progressive = false;
  int lumaH = 2, lumaV = 2;  // sampling factors of the first component (4:2:0 by default)
  int quality = 90;
  bool optimize = false;    // Huffman tables made for the picture
  bool arithmetic = false;  // arithmetic coding in place of Huffman's
  int restartRows = 0;      // a restart marker every this many MCU rows
  std::function<void(int y, uint8_t* row)> fill{};
  std::vector<Bytes> app1{};            // APP1 payloads written after the header, in order
  std::vector<Bytes> app2{};            // APP2 payloads written after those
  Bytes icc{};                          // an ICC profile, split into APP2 "ICC_PROFILE" chunks
  std::vector<jpeg_scan_info> scans{};  // a scan script of its own; empty for the library's
};

// A greyscale recipe of one sample per pixel and no subsampling; the caller gives the fill.
inline JpegRecipe GreyJpeg(int width, int height) {
  return JpegRecipe{.width = width,
                    .height = height,
                    .components = 1,
                    .inSpace = JCS_GRAYSCALE,
                    .fileSpace = JCS_GRAYSCALE,
                    .lumaH = 1,
                    .lumaV = 1};
}

// A four-ink CMYK recipe at quality 100 without subsampling; the caller gives the fill.
inline JpegRecipe CmykJpeg(int width, int height) {
  return JpegRecipe{.width = width,
                    .height = height,
                    .components = 4,
                    .inSpace = JCS_CMYK,
                    .fileSpace = JCS_CMYK,
                    .lumaH = 1,
                    .lumaV = 1,
                    .quality = 100};
}

inline Bytes MakeJpeg(const JpegRecipe& recipe) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
  cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
  cinfo.input_components = recipe.components;
  cinfo.in_color_space = recipe.inSpace;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, recipe.fileSpace);
  cinfo.comp_info[0].h_samp_factor = recipe.lumaH;
  cinfo.comp_info[0].v_samp_factor = recipe.lumaV;
  jpeg_set_quality(&cinfo, recipe.quality, TRUE);
  cinfo.optimize_coding = recipe.optimize ? TRUE : FALSE;
  cinfo.arith_code = recipe.arithmetic ? TRUE : FALSE;
  cinfo.restart_in_rows = recipe.restartRows;
  if (recipe.progressive) jpeg_simple_progression(&cinfo);
  if (!recipe.scans.empty()) {
    cinfo.scan_info = recipe.scans.data();
    cinfo.num_scans = static_cast<int>(recipe.scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  for (const Bytes& payload : recipe.app1) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, payload.data(),
                      static_cast<unsigned int>(payload.size()));
  }
  for (const Bytes& payload : recipe.app2) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 2, payload.data(),
                      static_cast<unsigned int>(payload.size()));
  }
  if (!recipe.icc.empty()) {
    jpeg_write_icc_profile(&cinfo, recipe.icc.data(), static_cast<unsigned int>(recipe.icc.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(recipe.width * recipe.components));
  while (cinfo.next_scanline < cinfo.image_height) {
    recipe.fill(static_cast<int>(cinfo.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Every row of a JPEG as libjpeg decodes it read from start to end, with the output colour space
// and replicated chroma the decoder uses: the reference for the skipping decoder.
inline std::vector<Bytes> DecodeJpegFully(const Bytes& file, J_COLOR_SPACE outSpace) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = outSpace;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  std::vector<Bytes> rows;
  while (cinfo.output_scanline < cinfo.output_height) {
    Bytes row(static_cast<size_t>(cinfo.output_width * cinfo.output_components));
    JSAMPROW pointers[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, pointers, 1);
    rows.push_back(std::move(row));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rows;
}

// ---- GIF ----

struct GifRecipe {
  int screenWidth = 1, screenHeight = 1;
  int left = 0, top = 0, width = 1, height = 1;
  bool interlace = false;
  std::vector<GifColorType> colors{};  // a power of two entries
  bool localMap = false;               // the map goes with the frame, not the screen
  bool noMap = false;                  // write no colour map at all
  int transparent = NO_TRANSPARENT_COLOR;
  std::function<uint8_t(int x, int y)> pixel{};  // frame-relative
};

inline Bytes MakeGif(const GifRecipe& recipe) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int length) {
        auto* bytes = static_cast<Bytes*>(g->UserData);
        bytes->insert(bytes->end(), data, data + length);
        return length;
      },
      &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = nullptr;
  if (!recipe.noMap) {
    map = GifMakeMapObject(static_cast<int>(recipe.colors.size()), recipe.colors.data());
  }
  EGifPutScreenDesc(gif, recipe.screenWidth, recipe.screenHeight, 8, 0,
                    recipe.localMap ? nullptr : map);
  if (recipe.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock control{};
    control.TransparentColor = recipe.transparent;
    GifByteType block[4];
    size_t length = EGifGCBToExtension(&control, block);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), block);
  }
  EGifPutImageDesc(gif, recipe.left, recipe.top, recipe.width, recipe.height, recipe.interlace,
                   recipe.localMap ? map : nullptr);
  std::vector<int> order;
  if (recipe.interlace) {
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < recipe.height; y += step[pass]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < recipe.height; ++y) order.push_back(y);
  }
  std::vector<GifPixelType> line(static_cast<size_t>(recipe.width));
  for (int y : order) {
    for (int x = 0; x < recipe.width; ++x) line[x] = recipe.pixel(x, y);
    EGifPutLine(gif, line.data(), recipe.width);
  }
  EGifCloseFile(gif, &error);
  if (map != nullptr) GifFreeMapObject(map);
  return out;
}

// ---- Reading pictures back ----

enum class Format { kGif, kJpeg, kPng };

// A decoded picture with the file it reads from; the picture goes first.
struct Decoded {
  std::unique_ptr<MemFile> file;
  std::unique_ptr<Picture> picture;
  Picture* operator->() const { return picture.get(); }
  Picture& operator*() const { return *picture; }
};

inline base::Result<Decoded> Decode(Format format, const Bytes& bytes) {
  Decoded decoded;
  decoded.file = std::make_unique<MemFile>(bytes);
  int fd = decoded.file->fd();
  auto picture = format == Format::kGif    ? thumbnail::DecodeGif(fd)
                 : format == Format::kJpeg ? thumbnail::DecodeJpeg(fd)
                                           : thumbnail::DecodePng(fd);
  if (!picture) return base::Fail(picture.error());
  decoded.picture = std::move(*picture);
  return decoded;
}

// Every colour of the rectangle (0, 0) to the maximum corner, rows top to bottom.
inline base::Result<std::vector<Color>> ReadAll(Picture& picture) {
  const auto& b = picture.bounds();
  std::vector<int64_t> rows;
  for (int64_t y = 0; y < b.max_y; ++y) rows.push_back(y);
  if (auto prepared = picture.Prepare(rows); !prepared) return base::Fail(prepared.error());
  std::vector<Color> colors;
  for (int64_t y = 0; y < b.max_y; ++y) {
    auto row = picture.Row(y);
    if (!row) return base::Fail(row.error());
    for (int64_t x = 0; x < b.max_x; ++x) colors.push_back(picture.At(*row, x));
  }
  return colors;
}

inline Color Rgba(uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
  return Color{ColorKind::kRGBA, {r, g, b, a}};
}

// A picture held in memory, for driving the scaler with exact samples of any layout.
class MemoryPicture : public Picture {
 public:
  MemoryPicture(const thumbnail::Bounds& bounds, thumbnail::RowLayout layout,
                std::vector<uint8_t> samples, const Palette* palette = nullptr)
      : Picture(bounds, layout, palette), samples_(std::move(samples)) {}

  int reads = 0;                  // rows handed out by ReadRow
  std::vector<int64_t> prepared;  // rows announced by Prepare

 protected:
  base::Status PrepareRows(std::span<const int64_t> frameRows) override {
    prepared.assign(frameRows.begin(), frameRows.end());
    return {};
  }
  base::Result<const uint8_t*> ReadRow(int64_t frameRow, uint8_t*) override {
    ++reads;
    return samples_.data() + static_cast<size_t>(frameRow) * row_bytes();
  }

 private:
  std::vector<uint8_t> samples_;
};

}  // namespace thumbtest
