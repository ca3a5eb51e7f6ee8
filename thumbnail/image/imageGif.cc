// SPDX-License-Identifier: GPL-3.0-or-later
// GIF pictures through giflib: the first frame, with its own rectangle inside the logical screen,
// as a paletted picture. Rows stream through DGifGetLine; an interlaced frame is read in full,
// keeping only the rows the scaler announced.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/imageKept.h"
#include "thumbnail/image/imageRead.h"

namespace thumbnail {

namespace {

struct GifState {
  explicit GifState(int fd) : reader(fd) {}
  ~GifState() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }

  FdReader reader;
  GifFileType* gif = nullptr;
  int64_t next_row = 0;  // of a streamed frame
};

int GifRead(GifFileType* gif, GifByteType* dst, int length) {
  auto* state = static_cast<GifState*>(gif->UserData);
  if (length <= 0) return 0;
  ptrdiff_t got = state->reader.Read(dst, static_cast<size_t>(length));
  return got < 0 ? 0 : static_cast<int>(got);
}

// giflib's text for its error code, or the system's reason when reading the file failed.
base::Error GifFailure(const GifState& state, int code) {
  if (state.reader.error() != 0) return base::Error(state.reader.ErrorText());
  const char* text = GifErrorString(code);
  return base::Error(text != nullptr ? text : "Unknown GIF error");
}

// Skips to the first image descriptor, remembering the transparent index of the graphic control
// block before it (-1 for none).
bool FindFirstFrame(GifFileType* gif, int* transparent, int* error_code) {
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      *error_code = gif->Error;
      return false;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) {
        *error_code = gif->Error;
        return false;
      }
      return true;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      *error_code = D_GIF_ERR_NO_IMAG_DSCR;
      return false;
    }
    if (type != EXTENSION_RECORD_TYPE) {
      *error_code = D_GIF_ERR_WRONG_RECORD;
      return false;
    }
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
      *error_code = gif->Error;
      return false;
    }
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock control;
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
        *transparent = control.TransparentColor;
      }
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
        *error_code = gif->Error;
        return false;
      }
    }
  }
}

// Colour map entries are opaque and the transparent index is all zero. A transparent index past
// the map makes the entries up to it transparent too; other indices past the map read as opaque
// black.
Picture::Palette BuildPalette(const ColorMapObject& map, int transparent) {
  Picture::Palette palette;
  int count = std::clamp(map.ColorCount, 0, 256);
  for (int i = 0; i < 256; ++i) {
    if (i < count) {
      const GifColorType& entry = map.Colors[i];
      palette[i] = Color{ColorKind::kRGBA, {entry.Red, entry.Green, entry.Blue, 255}};
    } else if (i <= transparent) {
      palette[i] = Color{ColorKind::kRGBA, {0, 0, 0, 0}};
    } else {
      palette[i] = Color{ColorKind::kRGBA, {0, 0, 0, 255}};
    }
  }
  if (transparent >= 0 && transparent < 256) palette[transparent] = Color{ColorKind::kRGBA, {}};
  return palette;
}

// The frame row that the n-th line of an interlaced frame of the given height belongs to.
int64_t InterlacedRow(int64_t line, int64_t height) {
  static constexpr int64_t kStart[4] = {0, 4, 2, 1};
  static constexpr int64_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    int64_t lines =
        kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (line < lines) return kStart[pass] + line * kStep[pass];
    line -= lines;
  }
  return -1;
}

class GifPicture final : public Picture {
 public:
  GifPicture(const Bounds& bounds, const Palette& palette, std::unique_ptr<GifState> state)
      : Picture(bounds, RowLayout::kIndexed8, &palette), state_(std::move(state)) {}

 protected:
  base::Status PrepareRows(std::span<const int64_t> frame_rows) override {
    if (!state_->gif->Image.Interlace) return {};
    if (auto status = kept_.Init(frame_rows, row_bytes()); !status) return status;
    std::vector<uint8_t> unkept(row_bytes());
    size_t filled = 0;
    for (int64_t line = 0; line < frame_height() && filled < frame_rows.size(); ++line) {
      uint8_t* target = kept_.Writable(InterlacedRow(line, frame_height()));
      if (target != nullptr) {
        ++filled;
      } else {
        target = unkept.data();
      }
      if (DGifGetLine(state_->gif, target, static_cast<int>(frame_width())) == GIF_ERROR) {
        return base::Fail(GifFailure(*state_, state_->gif->Error));
      }
    }
    return {};
  }

  base::Result<const uint8_t*> ReadRow(int64_t frame_row, uint8_t* scratch) override {
    if (state_->gif->Image.Interlace) {
      const uint8_t* row = kept_.Get(frame_row);
      if (row == nullptr) return base::Fail("GIF row was not kept");
      return row;
    }
    while (state_->next_row <= frame_row) {
      if (DGifGetLine(state_->gif, scratch, static_cast<int>(frame_width())) == GIF_ERROR) {
        return base::Fail(GifFailure(*state_, state_->gif->Error));
      }
      ++state_->next_row;
    }
    return scratch;
  }

 private:
  std::unique_ptr<GifState> state_;
  KeptRows kept_;
};

}  // namespace

base::Result<std::unique_ptr<Picture>> DecodeGif(int fd) {
  auto state = std::make_unique<GifState>(fd);
  int error_code = 0;
  state->gif = DGifOpen(state.get(), GifRead, &error_code);
  if (state->gif == nullptr) return base::Fail(GifFailure(*state, error_code));
  int transparent = NO_TRANSPARENT_COLOR;
  if (!FindFirstFrame(state->gif, &transparent, &error_code)) {
    return base::Fail(GifFailure(*state, error_code));
  }
  const GifImageDesc& frame = state->gif->Image;
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : state->gif->SColorMap;
  if (map == nullptr) return base::Fail(GifFailure(*state, D_GIF_ERR_NO_COLOR_MAP));
  Picture::Palette palette = BuildPalette(*map, transparent);
  Bounds bounds{frame.Left, frame.Top, int64_t{frame.Left} + frame.Width,
                int64_t{frame.Top} + frame.Height};
  return std::make_unique<GifPicture>(bounds, palette, std::move(state));
}

}  // namespace thumbnail
