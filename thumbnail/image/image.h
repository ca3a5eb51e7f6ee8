// SPDX-License-Identifier: GPL-3.0-or-later
// Decoded still pictures: bounds with their minimum corner, a colour kind and a colour lookup, as
// the GIF, JPEG and PNG decoders deliver them. A Picture belongs to one render on one thread.
// Pictures decode lazily: the header is read by Decode*, rows are decoded when the scaler asks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace thumbnail {

// The colour kinds that lookups give; each converts to the canvas by its own rule.
enum class ColorKind : uint8_t {
  kNone,     // no colour: nothing is stored
  kRGBA,     // 8-bit RGBA, premultiplied alpha
  kYCbCr,    // 8-bit Y'CbCr, opaque
  kNRGBA,    // 8-bit RGBA, non-premultiplied alpha
  kRGBA64,   // 16-bit RGBA, premultiplied alpha
  kNRGBA64,  // 16-bit RGBA, non-premultiplied alpha
  kGray,     // 8-bit grey, opaque
  kGray16,   // 16-bit grey, opaque
  kCMYK,     // 8-bit C, M, Y, K ink amounts (0 = no ink), opaque
};

// One colour: its kind and up to four channels (R G B A, Y Cb Cr, grey, or C M Y K), each in
// the range of its kind (0-255 for the 8-bit kinds, 0-65535 for the 16-bit ones).
struct Color {
  ColorKind kind = ColorKind::kNone;
  std::array<uint16_t, 4> c = {0, 0, 0, 0};

  friend bool operator==(const Color&, const Color&) = default;
};

// The colour as the canvas stores it: 8-bit premultiplied r, g, b, a. False for no colour.
bool ToCanvas(const Color& color, uint8_t out[4]);

// A rectangle from its minimum corner (inclusive) to its maximum corner (exclusive).
struct Bounds {
  int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// How the samples of one decoded row are laid out, and which colour kind each gives.
enum class RowLayout : uint8_t {
  kGray8,          // 1 byte per pixel -> kGray
  kGray16,         // 2 bytes, big-endian -> kGray16
  kGrayAlpha8,     // grey, alpha -> kNRGBA
  kGrayAlpha16,    // grey, alpha, big-endian -> kNRGBA64
  kRGB8,           // r, g, b -> kRGBA, opaque
  kRGB16,          // big-endian -> kRGBA64, opaque
  kRGBA8,          // premultiplied r, g, b, a -> kRGBA
  kNRGBA8,         // non-premultiplied -> kNRGBA
  kNRGBA16,        // non-premultiplied, big-endian -> kNRGBA64
  kYCbCr8,         // y, cb, cr -> kYCbCr
  kCMYK8,          // c, m, y, k ink amounts -> kCMYK
  kInvertedCMYK8,  // 255 - ink, as Adobe writes CMYK -> kCMYK
  kIndexed8,       // one palette index per pixel -> its palette entry
};

// Bytes per pixel of a row layout.
int BytesPerPixel(RowLayout layout);

// What one decoding may take: the bytes it was admitted with, beyond which a decoder refuses
// rather than allocates, and a bound by the clock that its row loops ask. Unbounded until set.
class DecodeLimits {
 public:
  uint64_t bytes() const { return bytes_; }
  void set_bytes(uint64_t bytes) { bytes_ = bytes; }
  // What is left of the bytes once `used` are taken.
  uint64_t RoomAfter(uint64_t used) const { return bytes_ > used ? bytes_ - used : 0; }
  // The clock starts now.
  void set_wall_clock(std::chrono::milliseconds wall_clock);

  // Whether the wall clock has run out. Cheap enough for every row: the clock is read on every
  // 64th ask only, and once it has run out the answer stays.
  bool Overdue();
  // "Picture took longer than 60 s to decode": the one-line error of an overdue decoding.
  std::string OverdueText() const;

 private:
  uint64_t bytes_ = UINT64_MAX;
  std::chrono::milliseconds wall_clock_{0};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint32_t asks_ = 0;
  bool overdue_ = false;
};

// A decoded still picture. The scaler announces the rows it will sample (Prepare), then reads
// them in ascending order (Row); the two most recently read rows stay available, so a decoder
// keeps at most two rows of a streamed picture in memory.
class Picture {
 public:
  using Palette = std::array<Color, 256>;

  virtual ~Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  const Bounds& bounds() const { return bounds_; }
  RowLayout layout() const { return layout_; }

  // Announces the picture rows (y, in the coordinates of the bounds) that Row will be asked for,
  // ascending; rows outside the bounds are ignored. Called at most once, before any Row. With
  // `columns` (x, any order), only those columns of the rows are looked at: a decoder may leave
  // the others unmade. Empty: every column.
  base::Status Prepare(std::span<const int64_t> rows, std::span<const int64_t> columns = {});

  // The samples of row y, or null when y is outside the bounds (every lookup in it then gives
  // the out-of-range colour). Rows are asked for in ascending order; asking again for either of
  // the last two rows is free, and the row returned last stays valid through the next call. A
  // decoder error comes back here, with the decoder's message, and again on every later call.
  base::Result<const uint8_t*> Row(int64_t y);

  // The colour at column x of a row given by Row (x in the coordinates of the bounds).
  Color At(const uint8_t* row, int64_t x) const {
    if (row == nullptr || x < bounds_.min_x || x >= bounds_.max_x) return out_of_range_;
    return Sample(row, x - bounds_.min_x);
  }

  // The colour of a position outside the bounds: the first palette entry for a paletted
  // picture, the zero colour of the kind otherwise.
  const Color& out_of_range() const { return out_of_range_; }

  // How the stored picture is turned to be shown upright: an EXIF orientation, 1 to 8 (1 for
  // pictures that carry none). Rows are still read as stored.
  int orientation() const { return orientation_; }

  // The picture's ICC colour profile: embedded in the file, or made from a PNG's gAMA and cHRM
  // chunks. Empty when there is none, or the chunks describe sRGB.
  const std::vector<uint8_t>& icc_profile() const { return icc_profile_; }

  // What decoding the rows of a box of box_width x box_height holds at its peak: the decoder's
  // row buffers, the rows it must keep, a whole-image buffer. Told from the header alone, by the
  // same numbers the decoder allocates by, so that a render can be admitted before it decodes.
  // Here: the two rows read last, all that a picture without a decoder of its own holds.
  virtual uint64_t DecodeBytes(int64_t box_width, int64_t box_height) const;

  // Bounds the decoding from here on: it fails with an ordinary error instead of holding more
  // than `bytes` (what its render was admitted with), and once `wall_clock` has passed from now.
  // Set before the first Prepare or Row.
  void LimitBytes(uint64_t bytes) { limits_.set_bytes(bytes); }
  void StartClock(std::chrono::milliseconds wall_clock) { limits_.set_wall_clock(wall_clock); }

 protected:
  // A maximum corner below the minimum one is raised to it. The palette is used by kIndexed8
  // only (a missing one reads as no colour).
  Picture(const Bounds& bounds, RowLayout layout, const Palette* palette = nullptr);

  // Values outside 1 to 8 are taken as 1.
  void set_orientation(int orientation);
  void set_icc_profile(std::vector<uint8_t> profile) { icc_profile_ = std::move(profile); }

  DecodeLimits& limits() { return limits_; }

  int64_t frame_width() const { return bounds_.max_x - bounds_.min_x; }
  int64_t frame_height() const { return bounds_.max_y - bounds_.min_y; }
  size_t row_bytes() const;

  // Told the rows (frame-relative, ascending, distinct) that ReadRow will be asked for. Pictures
  // that must decode the whole frame at once (interlaced ones) do it here.
  virtual base::Status PrepareRows(std::span<const int64_t> frame_rows);
  // Told, before PrepareRows, the only columns (frame-relative, ascending, distinct) that will be
  // looked at when some were announced; the samples of the others may be anything.
  virtual void PrepareColumns(std::span<const int64_t> frame_columns);

  // Row `frame_row` of the frame, counted from the frame's top; asked for in strictly ascending
  // order. May decode into `scratch` (row_bytes() bytes, untouched by the caller until the next
  // call but one) and return it, or return memory of its own that lives as long as the picture.
  virtual base::Result<const uint8_t*> ReadRow(int64_t frame_row, uint8_t* scratch) = 0;

 private:
  Color Sample(const uint8_t* row, int64_t x) const;

  Bounds bounds_;
  RowLayout layout_;
  std::unique_ptr<Palette> palette_;
  Color out_of_range_;
  int orientation_ = 1;
  std::vector<uint8_t> icc_profile_;
  DecodeLimits limits_;

  struct Slot {
    int64_t frame_row = -1;
    const uint8_t* data = nullptr;
    std::vector<uint8_t> scratch;
  };
  std::array<Slot, 2> slots_;
  int newest_ = 0;  // index of the slot read last
  int64_t last_read_ = -1;
  bool prepared_ = false;
  std::optional<base::Error> failed_;  // a decoder error, given again to every later read
};

// The header steps of the formats (pictureFormat.h): each reads the open file's header from its
// current offset, refuses what its decoder will not decode, and neither closes the file nor keeps
// it past the render; errors are the decoder's own one-line messages. The returned picture reads
// the file while it is drawn, so the file stays open until the render ends.
base::Result<std::unique_ptr<Picture>> DecodeGif(int fd);
base::Result<std::unique_ptr<Picture>> DecodeJpeg(int fd);
base::Result<std::unique_ptr<Picture>> DecodePng(int fd);

}  // namespace thumbnail
