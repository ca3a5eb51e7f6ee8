// SPDX-License-Identifier: GPL-3.0-or-later
// PNG pictures through libpng. Non-interlaced files stream: every row up to the last sampled one
// is inflated, but only the two latest are kept. Interlaced files are read in full, keeping only
// the rows the scaler announced. The orientation (eXIf) and colour chunks (iCCP, sRGB, gAMA,
// cHRM) count only before the image data, where they must stand; the header read stops there.
//
// libpng reports errors through PngError, which longjmps back to the function that entered the
// library; those functions hold no C++ objects with destructors.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error.h"
#include "thumbnail/image/colorProfile.h"
#include "thumbnail/image/exif.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/imageKept.h"
#include "thumbnail/image/imageRead.h"

namespace thumbnail {

namespace {

struct PngState {
  explicit PngState(int fd) : reader(fd) {}
  ~PngState() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }

  FdReader reader;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = {};
  RowLayout layout = RowLayout::kRGB8;
  Picture::Palette palette{};
  png_uint_32 width = 0, height = 0;
  bool interlaced = false;
  png_uint_32 next_row = 0;  // of a streamed picture
  int orientation = 1;
  bool color_tagged = false;  // an iCCP or sRGB chunk decides the colours; gAMA and cHRM do not
  PngColorChunks color_chunks;
  std::vector<uint8_t> icc_profile;
};

[[noreturn]] void PngError(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  ptrdiff_t got = state->reader.Read(data, length);
  if (got < 0) {
    char text[128];
    {
      std::string reason = state->reader.ErrorText();
      std::snprintf(text, sizeof text, "%s", reason.c_str());
    }
    png_error(png, text);
  }
  if (static_cast<size_t>(got) < length) png_error(png, "unexpected end of file");
}

// Palette entries as stored: those the transparency chunk covers carry their alpha
// unpremultiplied, the rest are opaque; indices past the palette read as opaque black.
void BuildPalette(PngState* state) {
  png_colorp entries = nullptr;
  int count = 0;
  png_get_PLTE(state->png, state->info, &entries, &count);
  png_bytep alphas = nullptr;
  int alpha_count = 0;
  if (png_get_valid(state->png, state->info, PNG_INFO_tRNS)) {
    png_get_tRNS(state->png, state->info, &alphas, &alpha_count, nullptr);
  }
  for (int i = 0; i < 256; ++i) {
    Color& color = state->palette[i];
    if (i >= count) {
      color = Color{ColorKind::kRGBA, {0, 0, 0, 255}};
    } else if (i < alpha_count && alphas != nullptr) {
      color =
          Color{ColorKind::kNRGBA, {entries[i].red, entries[i].green, entries[i].blue, alphas[i]}};
    } else {
      color = Color{ColorKind::kRGBA, {entries[i].red, entries[i].green, entries[i].blue, 255}};
    }
  }
}

// The iCCP chunk's profile, inflated; libpng drops a chunk it finds broken.
void ReadIccProfile(PngState* state) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(state->png, state->info, &name, &compression, &profile, &length) != 0 &&
      profile != nullptr) {
    state->icc_profile.assign(profile, profile + length);
  }
}

// The orientation of the eXIf chunk read with the header: libpng keeps the first one and drops a
// chunk without a byte order mark; one after the image data is never read.
void ReadOrientation(PngState* state) {
  png_uint_32 length = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(state->png, state->info, &length, &exif) != 0 && exif != nullptr) {
    state->orientation = ExifTiffOrientation({exif, length});
  }
}

// What decides the colours: an iCCP chunk (even one that cannot be used) or an sRGB chunk, else
// gAMA and cHRM. libpng drops broken chunks, and fills in gAMA and cHRM for an sRGB chunk.
void ReadColorChunks(PngState* state) {
  png_structp png = state->png;
  png_infop info = state->info;
  if (png_get_valid(png, info, PNG_INFO_iCCP | PNG_INFO_sRGB) != 0) {
    state->color_tagged = true;
    return;
  }
  PngColorChunks& chunks = state->color_chunks;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma > 0) {
    chunks.has_gamma = true;
    chunks.gamma = gamma / double{PNG_FP_1};
  }
  png_fixed_point xy[8] = {};
  if (png_get_cHRM_fixed(png, info, &xy[0], &xy[1], &xy[2], &xy[3], &xy[4], &xy[5], &xy[6],
                         &xy[7]) != 0) {
    chunks.has_chromaticities = true;
    double* into[8] = {&chunks.white[0], &chunks.white[1], &chunks.red[0],  &chunks.red[1],
                       &chunks.green[0], &chunks.green[1], &chunks.blue[0], &chunks.blue[1]};
    for (int i = 0; i < 8; ++i) *into[i] = xy[i] / double{PNG_FP_1};
  }
}

// Sets libpng's transformations for the file's colour type and returns the row layout they give.
RowLayout ChooseLayout(PngState* state, int color_type, int bit_depth) {
  png_structp png = state->png;
  bool transparent_color = png_get_valid(png, state->info, PNG_INFO_tRNS) != 0;
  bool deep = bit_depth == 16;
  switch (color_type) {
    case PNG_COLOR_TYPE_PALETTE:
      if (bit_depth < 8) png_set_packing(png);
      BuildPalette(state);
      return RowLayout::kIndexed8;
    case PNG_COLOR_TYPE_GRAY:
      if (transparent_color) {
        // One grey value is transparent: the picture gains an alpha channel.
        png_set_tRNS_to_alpha(png);
        return deep ? RowLayout::kGrayAlpha16 : RowLayout::kGrayAlpha8;
      }
      if (bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      return deep ? RowLayout::kGray16 : RowLayout::kGray8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return deep ? RowLayout::kGrayAlpha16 : RowLayout::kGrayAlpha8;
    case PNG_COLOR_TYPE_RGB:
      if (transparent_color) {
        png_set_tRNS_to_alpha(png);
        return deep ? RowLayout::kNRGBA16 : RowLayout::kNRGBA8;
      }
      return deep ? RowLayout::kRGB16 : RowLayout::kRGB8;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return deep ? RowLayout::kNRGBA16 : RowLayout::kNRGBA8;
    default:
      png_error(png, "unsupported PNG colour type");
  }
}

// Each returns false with libpng's message in state->message.

bool ReadPngHeader(PngState* state) {
  png_structp png = state->png;
  png_infop info = state->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, state, PngRead);
  // Only the chunks that make up the pixels, their colours and their orientation are read; text
  // and the rest are skipped unparsed.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static const png_byte kRead[] = {'i', 'C', 'C', 'P', 0,   's', 'R', 'G', 'B', 0,   'g', 'A', 'M',
                                   'A', 0,   'c', 'H', 'R', 'M', 0,   'e', 'X', 'I', 'f', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kRead, 5);
  png_read_info(png, info);
  ReadIccProfile(state);
  ReadColorChunks(state);
  ReadOrientation(state);

  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &state->width, &state->height, &bit_depth, &color_type, &interlace,
               nullptr, nullptr);
  state->layout = ChooseLayout(state, color_type, bit_depth);
  state->interlaced = interlace != PNG_INTERLACE_NONE;
  if (state->interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  size_t expected = size_t{state->width} * static_cast<size_t>(BytesPerPixel(state->layout));
  if (png_get_rowbytes(png, info) != expected) png_error(png, "unexpected PNG row size");
  return true;
}

bool ReadPngRowsUpTo(PngState* state, png_uint_32 row, uint8_t* dst) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  while (state->next_row <= row) {
    png_read_row(state->png, dst, nullptr);
    ++state->next_row;
  }
  return true;
}

// Whether Adam7 pass `pass` has pixels in row y.
bool RowInPass(int pass, png_uint_32 y) {
  static constexpr png_uint_32 kStart[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr png_uint_32 kStep[7] = {8, 8, 8, 4, 4, 2, 2};
  return y >= kStart[pass] && (y - kStart[pass]) % kStep[pass] == 0;
}

// All passes of an interlaced picture, combining the pixels of the kept rows.
bool ReadPngInterlaced(PngState* state, KeptRows* kept) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  for (int pass = 0; pass < 7; ++pass) {
    for (png_uint_32 y = 0; y < state->height; ++y) {
      png_bytep target = nullptr;
      if (RowInPass(pass, y)) target = kept->Writable(y);
      png_read_row(state->png, target, nullptr);
    }
  }
  return true;
}

bool IsGray(RowLayout layout) {
  return layout == RowLayout::kGray8 || layout == RowLayout::kGray16 ||
         layout == RowLayout::kGrayAlpha8 || layout == RowLayout::kGrayAlpha16;
}

class PngPicture final : public Picture {
 public:
  PngPicture(const Bounds& bounds, std::unique_ptr<PngState> state)
      : Picture(bounds, state->layout, &state->palette), state_(std::move(state)) {
    set_orientation(state_->orientation);
    if (state_->color_tagged) {
      set_icc_profile(std::move(state_->icc_profile));
    } else {
      set_icc_profile(ProfileOfPngChunks(state_->color_chunks, IsGray(state_->layout)));
    }
  }

 protected:
  base::Status PrepareRows(std::span<const int64_t> frame_rows) override {
    if (!state_->interlaced) return {};
    if (auto status = kept_.Init(frame_rows, row_bytes()); !status) return status;
    if (!ReadPngInterlaced(state_.get(), &kept_)) return base::Fail(state_->message);
    return {};
  }

  base::Result<const uint8_t*> ReadRow(int64_t frame_row, uint8_t* scratch) override {
    if (state_->interlaced) {
      const uint8_t* row = kept_.Get(frame_row);
      if (row == nullptr) return base::Fail("PNG row was not kept");
      return row;
    }
    if (!ReadPngRowsUpTo(state_.get(), static_cast<png_uint_32>(frame_row), scratch)) {
      return base::Fail(state_->message);
    }
    return scratch;
  }

 private:
  std::unique_ptr<PngState> state_;
  KeptRows kept_;
};

}  // namespace

base::Result<std::unique_ptr<Picture>> DecodePng(int fd) {
  auto state = std::make_unique<PngState>(fd);
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), PngError, PngWarning);
  if (state->png == nullptr) return base::Fail("png_create_read_struct failed");
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) return base::Fail("png_create_info_struct failed");
  if (!ReadPngHeader(state.get())) return base::Fail(state->message);
  Bounds bounds{0, 0, state->width, state->height};
  return std::make_unique<PngPicture>(bounds, std::move(state));
}

}  // namespace thumbnail
