// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/image.h"

#include <algorithm>
#include <cstdio>

#include "thumbnail/image/premultiplied.h"

namespace thumbnail {

namespace {

// Turns decoded samples into canvas colours and controls the order in which a picture's rows are
// decoded. Prepare translates the announced rows and columns to frame-relative ones and passes
// them to the decoder's hooks; Row then serves a row from one of two slots or has ReadRow decode
// it. Sample reads one pixel of such a row as a Color, which ToCanvas converts to 8-bit
// premultiplied bytes. Rows must be asked for in ascending order, and a failure of a hook, the
// clock or the order is kept in failed_, so that no further row is decoded.
constexpr uint8_t Clamp8(int32_t v) {
  // Fixed point 16.16: in range when no bit above the 24th is set; otherwise 0 below, 255 above.
  if ((static_cast<uint32_t>(v) & 0xff000000u) == 0) return static_cast<uint8_t>(v >> 16);
  return static_cast<uint8_t>(~(v >> 31) & 0xff);
}

// The JFIF equations in 16.16 fixed point.
void YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr, uint8_t out[3]) {
  // Multiplying by 0x10101 maps 255 to 0xffffff, the largest value Clamp8 passes through
  // unclamped, and adds about half a unit of rounding in the mid tones. With y 255 and cr 255, red
  // is 16777215 + 91881 * 127 = 28446102, which has a bit above the 24th and clamps to 255.
  int32_t yy1 = int32_t{y} * 0x10101;
  int32_t cb1 = int32_t{cb} - 128;
  int32_t cr1 = int32_t{cr} - 128;
  out[0] = Clamp8(yy1 + 91881 * cr1);
  out[1] = Clamp8(yy1 - 22554 * cb1 - 46802 * cr1);
  out[2] = Clamp8(yy1 + 116130 * cb1);
}

// Must name the same kind that Sample gives for the layout, because the constructor builds the
// out-of-range colour from it. The kIndexed8 case is not used there: a paletted picture takes its
// first palette entry instead.
ColorKind KindOf(RowLayout layout) {
  switch (layout) {
    case RowLayout::kGray8:
      return ColorKind::kGray;
    case RowLayout::kGray16:
      return ColorKind::kGray16;
    case RowLayout::kGrayAlpha8:
    case RowLayout::kNRGBA8:
      return ColorKind::kNRGBA;
    case RowLayout::kGrayAlpha16:
    case RowLayout::kNRGBA16:
      return ColorKind::kNRGBA64;
    case RowLayout::kRGB8:
    case RowLayout::kRGBA8:
    case RowLayout::kIndexed8:
      return ColorKind::kRGBA;
    case RowLayout::kRGB16:
      return ColorKind::kRGBA64;
    case RowLayout::kYCbCr8:
      return ColorKind::kYCbCr;
    case RowLayout::kCMYK8:
    case RowLayout::kInvertedCMYK8:
      return ColorKind::kCMYK;
  }
  return ColorKind::kNone;
}

inline uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

bool ToCanvas(const Color& color, uint8_t out[4]) {
  const auto& c = color.c;
  switch (color.kind) {
    case ColorKind::kNone:
      // The output is left untouched, so the caller must check the result before using it.
      return false;
    case ColorKind::kRGBA:
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(c[i]);
      return true;
    case ColorKind::kYCbCr:
      YCbCrToRGB(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]),
                 out);
      out[3] = 255;
      return true;
    case ColorKind::kNRGBA: {
      const auto a = static_cast<uint8_t>(c[3]);
      for (int i = 0; i < 3; ++i) out[i] = Premultiply(static_cast<uint8_t>(c[i]), a);
      out[3] = a;
      return true;
    }
    case ColorKind::kRGBA64:
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(c[i] >> 8);
      return true;
    case ColorKind::kNRGBA64: {
      uint32_t a = c[3];
      // Alpha is applied at full 16-bit precision before the low byte is dropped. The largest
      // product, 0xffff * 0xffff, still fits in 32 bits. A channel of 0xffff with alpha 0x8000
      // gives 0x8000, stored as 128.
      for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>((c[i] * a / 0xffff) >> 8);
      out[3] = static_cast<uint8_t>(a >> 8);
      return true;
    }
    case ColorKind::kGray:
      out[0] = out[1] = out[2] = static_cast<uint8_t>(c[0]);
      out[3] = 255;
      return true;
    case ColorKind::kGray16:
      out[0] = out[1] = out[2] = static_cast<uint8_t>(c[0] >> 8);
      out[3] = 255;
      return true;
    case ColorKind::kCMYK: {
      // Black is widened to 16 bits and inverted into the light it lets through, which then scales
      // each inverted ink. With no cyan and K 128, w is 65535 - 32896 = 32639, so red becomes
      // 32639 >> 8 = 127.
      uint32_t w = 0xffff - (c[3] & 0xffu) * 0x101;
      for (int i = 0; i < 3; ++i) {
        out[i] = static_cast<uint8_t>(((0xffff - (c[i] & 0xffu) * 0x101) * w / 0xffff) >> 8);
      }
      out[3] = 255;
      return true;
    }
  }
  return false;
}

int BytesPerPixel(RowLayout layout) {
  switch (layout) {
    case RowLayout::kGray8:
    case RowLayout::kIndexed8:
      return 1;
    case RowLayout::kGray16:
    case RowLayout::kGrayAlpha8:
      return 2;
    case RowLayout::kRGB8:
    case RowLayout::kYCbCr8:
      return 3;
    case RowLayout::kGrayAlpha16:
    case RowLayout::kRGBA8:
    case RowLayout::kNRGBA8:
    case RowLayout::kCMYK8:
    case RowLayout::kInvertedCMYK8:
      return 4;
    case RowLayout::kRGB16:
      return 6;
    case RowLayout::kNRGBA16:
      return 8;
  }
  return 1;
}

Picture::Picture(const Bounds& bounds, RowLayout layout, const Palette* palette)
    : bounds_(bounds), layout_(layout) {
  // Keeps the frame's width and height from going negative, which row_bytes would turn into a huge
  // unsigned size.
  bounds_.max_x = std::max(bounds_.max_x, bounds_.min_x);
  bounds_.max_y = std::max(bounds_.max_y, bounds_.min_y);
  if (layout == RowLayout::kIndexed8) {
    // The picture keeps its own copy, so the caller's palette may go away. All 256 entries exist,
    // so Sample can index with any byte; entries of a missing palette are kNone, which ToCanvas
    // refuses.
    palette_ = palette ? std::make_unique<Palette>(*palette) : std::make_unique<Palette>();
    out_of_range_ = (*palette_)[0];
  } else {
    out_of_range_ = Color{KindOf(layout), {0, 0, 0, 0}};
  }
}

void DecodeLimits::set_wall_clock(std::chrono::milliseconds wall_clock) {
  wall_clock_ = wall_clock;
  deadline_ = std::chrono::steady_clock::now() + wall_clock;
  overdue_ = false;
  // Makes the very next Overdue call read the clock instead of waiting out a count begun earlier.
  asks_ = 0;
}

bool DecodeLimits::Overdue() {
  if (overdue_) return true;
  // The clock is read on asks 1, 65, 129 and so on, so a passed deadline may go unnoticed for up
  // to 63 further asks. Without a deadline the asks are not even counted.
  if (deadline_ == std::chrono::steady_clock::time_point::max() || asks_++ % 64 != 0) return false;
  overdue_ = std::chrono::steady_clock::now() >= deadline_;
  return overdue_;
}

std::string DecodeLimits::OverdueText() const {
  const long long ms = wall_clock_.count();
  char text[96];
  // Whole seconds are printed as such: 60000 gives "60 s", while 1500 gives "1500 ms".
  if (ms % 1000 == 0) {
    std::snprintf(text, sizeof text, "Picture took longer than %lld s to decode", ms / 1000);
  } else {
    std::snprintf(text, sizeof text, "Picture took longer than %lld ms to decode", ms);
  }
  return text;
}

// One scratch row for each of the two slots. The box size plays no part here; a decoder that holds
// more overrides this.
uint64_t Picture::DecodeBytes(int64_t, int64_t) const { return 2 * uint64_t{row_bytes()}; }

void Picture::set_orientation(int orientation) {
  orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 1;
}

size_t Picture::row_bytes() const {
  return static_cast<size_t>(frame_width()) * static_cast<size_t>(BytesPerPixel(layout_));
}

base::Status Picture::Prepare(std::span<const int64_t> rows, std::span<const int64_t> columns) {
  if (prepared_) return base::Fail("picture rows announced twice");
  prepared_ = true;
  if (!columns.empty()) {
    std::vector<int64_t> frame_columns;
    for (int64_t x : columns) {
      if (x >= bounds_.min_x && x < bounds_.max_x) frame_columns.push_back(x - bounds_.min_x);
    }
    // Callers may give columns in any order and repeat them, but PrepareColumns is promised an
    // ascending, distinct list.
    std::sort(frame_columns.begin(), frame_columns.end());
    frame_columns.erase(std::unique(frame_columns.begin(), frame_columns.end()),
                        frame_columns.end());
    // Columns all outside: no sample is read from the rows at all.
    if (frame_columns.empty()) frame_columns.push_back(0);
    PrepareColumns(frame_columns);
  }
  std::vector<int64_t> frame_rows;
  // Rows are filtered, not sorted: one that does not rise above the last kept row is dropped. With
  // bounds from 10 to 20, rows 9, 10, 10, 12 become frame rows 0 and 2.
  for (int64_t y : rows) {
    if (y < bounds_.min_y || y >= bounds_.max_y) continue;
    int64_t frame_row = y - bounds_.min_y;
    if (!frame_rows.empty() && frame_row <= frame_rows.back()) continue;
    frame_rows.push_back(frame_row);
  }
  if (frame_width() == 0 || frame_rows.empty()) return {};
  auto status = PrepareRows(frame_rows);
  // Kept so that Row reports the same error instead of reading from a decoder whose preparation
  // failed.
  if (!status) failed_ = status.error();
  return status;
}

base::Status Picture::PrepareRows(std::span<const int64_t>) { return {}; }

void Picture::PrepareColumns(std::span<const int64_t>) {}

base::Result<const uint8_t*> Picture::Row(int64_t y) {
  if (y < bounds_.min_y || y >= bounds_.max_y || frame_width() == 0) return nullptr;
  int64_t frame_row = y - bounds_.min_y;
  // The slots come before the order check because a held row may lie below last_read_. Empty slots
  // carry -1, which no row inside the bounds matches.
  for (int i = 0; i < 2; ++i) {
    if (slots_[i].frame_row == frame_row) {
      newest_ = i;  // the row just handed out is the one the next read must not overwrite
      return slots_[i].data;
    }
  }
  if (failed_) return base::Fail(*failed_);
  if (limits_.Overdue()) {
    failed_ = base::Error(limits_.OverdueText());
    return base::Fail(*failed_);
  }
  if (!prepared_) {
    // Unannounced reading: every row from here on may be asked for.
    std::vector<int64_t> rest;
    // Starts at y, not at the top, since rows above it could no longer be read in ascending order.
    for (int64_t r = y; r < bounds_.max_y; ++r) rest.push_back(r);
    if (auto status = Prepare(rest); !status) return base::Fail(status.error());
  }
  // After rows 3, 5 and 8, asking for 5 is answered from its slot, but asking for 3 or 4 ends here
  // and fails the picture for good.
  if (frame_row <= last_read_) {
    failed_ = base::Error("picture rows read out of order");
    return base::Fail(*failed_);
  }
  // Reusing the other slot keeps the row returned last valid through this call.
  Slot& slot = slots_[1 - newest_];
  if (slot.scratch.size() != row_bytes()) slot.scratch.assign(row_bytes(), 0);
  auto data = ReadRow(frame_row, slot.scratch.data());
  if (!data) {
    failed_ = data.error();
    return base::Fail(data.error());
  }
  slot.frame_row = frame_row;
  // May point into the decoder's own memory rather than scratch, so it is stored separately.
  slot.data = *data;
  newest_ = 1 - newest_;
  last_read_ = frame_row;
  return *data;
}

// Here x is relative to the frame and unchecked; At has already tested it against the bounds and
// subtracted min_x.
Color Picture::Sample(const uint8_t* row, int64_t x) const {
  const uint8_t* p = row + static_cast<size_t>(x) * static_cast<size_t>(BytesPerPixel(layout_));
  switch (layout_) {
    case RowLayout::kGray8:
      return Color{ColorKind::kGray, {p[0], 0, 0, 0}};
    case RowLayout::kGray16:
      return Color{ColorKind::kGray16, {Big16(p), 0, 0, 0}};
    case RowLayout::kGrayAlpha8:
      return Color{ColorKind::kNRGBA, {p[0], p[0], p[0], p[1]}};
    case RowLayout::kGrayAlpha16:
      return Color{ColorKind::kNRGBA64, {Big16(p), Big16(p), Big16(p), Big16(p + 2)}};
    case RowLayout::kRGB8:
      return Color{ColorKind::kRGBA, {p[0], p[1], p[2], 255}};
    case RowLayout::kRGB16:
      return Color{ColorKind::kRGBA64, {Big16(p), Big16(p + 2), Big16(p + 4), 0xffff}};
    case RowLayout::kRGBA8:
      return Color{ColorKind::kRGBA, {p[0], p[1], p[2], p[3]}};
    case RowLayout::kNRGBA8:
      return Color{ColorKind::kNRGBA, {p[0], p[1], p[2], p[3]}};
    case RowLayout::kNRGBA16:
      return Color{ColorKind::kNRGBA64, {Big16(p), Big16(p + 2), Big16(p + 4), Big16(p + 6)}};
    case RowLayout::kYCbCr8:
      return Color{ColorKind::kYCbCr, {p[0], p[1], p[2], 0}};
    case RowLayout::kCMYK8:
      return Color{ColorKind::kCMYK, {p[0], p[1], p[2], p[3]}};
    case RowLayout::kInvertedCMYK8:
      // Stored 255 means no ink, so it becomes 0, as kCMYK expects.
      return Color{ColorKind::kCMYK,
                   {static_cast<uint16_t>(255 - p[0]), static_cast<uint16_t>(255 - p[1]),
                    static_cast<uint16_t>(255 - p[2]), static_cast<uint16_t>(255 - p[3])}};
    case RowLayout::kIndexed8:
      return (*palette_)[p[0]];
  }
  return out_of_range_;
}

}  // namespace thumbnail
