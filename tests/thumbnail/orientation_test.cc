// SPDX-License-Identifier: GPL-3.0-or-later
// EXIF orientation of JPEG pictures (APP1) and PNG pictures (eXIf before the image data): each of
// the eight turns the stored picture upright before it is fitted and sampled, in either TIFF byte
// order, and every broken tag, or a PNG chunk after the image data, draws the picture as stored.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/draw/scale.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::ChunkPlace;
using thumbtest::Decode;
using thumbtest::Format;
using thumbtest::MemoryPicture;

// ---- An APP1 "Exif" payload with IFD0 holding a Make tag and the Orientation tag ----

// Appends by copying; g++ 12 misreads the bounds of small initializer-list inserts.
void Append(Bytes& bytes, const void* data, size_t n) {
  size_t at = bytes.size();
  bytes.resize(at + n);
  std::memcpy(bytes.data() + at, data, n);
}

struct TiffWriter {
  bool bigEndian;
  Bytes bytes;

  void U16(uint32_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    if (bigEndian) std::swap(b[0], b[1]);
    Append(bytes, b, 2);
  }
  void U32(uint32_t v) {
    if (bigEndian) {
      U16(v >> 16);
      U16(v & 0xffff);
    } else {
      U16(v & 0xffff);
      U16(v >> 16);
    }
  }
};

struct ExifTag {
  uint16_t type = 3;  // SHORT
  uint32_t count = 1;
  uint32_t value = 1;
};

Bytes ExifPayload(bool bigEndian, const ExifTag& orientation, uint32_t ifdOffset = 8) {
  TiffWriter tiff{bigEndian, {}};
  Append(tiff.bytes, bigEndian ? "MM" : "II", 2);
  tiff.U16(42);
  tiff.U32(ifdOffset);
  tiff.U16(2);  // entries
  tiff.U16(0x010f);
  tiff.U16(2);  // ASCII, four bytes held in the entry
  tiff.U32(4);
  Append(tiff.bytes, "Cam", 4);
  tiff.U16(0x0112);
  tiff.U16(orientation.type);
  tiff.U32(orientation.count);
  if (orientation.type == 3) {
    tiff.U16(orientation.value);
    tiff.U16(0);
  } else {
    tiff.U32(orientation.value);
  }
  tiff.U32(0);  // no next IFD
  Bytes payload;
  Append(payload, "Exif\0", 6);
  Append(payload, tiff.bytes.data(), tiff.bytes.size());
  return payload;
}

// A PNG's eXIf chunk holds the TIFF block without the APP1 name.
Bytes TiffOf(const Bytes& app1) {
  if (app1.size() < 6 || std::memcmp(app1.data(), "Exif\0", 6) != 0) return app1;
  return Bytes(app1.begin() + 6, app1.end());
}

// ---- The fixture: 24 x 16, no two pixels alike, stored with an optional APP1 or eXIf ----

constexpr int kW = 24, kH = 16;

void FillFixture(int y, uint8_t* out) {
  for (int x = 0; x < kW; ++x) {
    uint8_t rgb[3] = {static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 15),
                      static_cast<uint8_t>(x < 4 && y < 3 ? 250 : 40)};
    std::memcpy(out + x * 3, rgb, 3);
  }
}

Bytes Fixture(std::vector<Bytes> app1 = {}) {
  thumbtest::JpegRecipe recipe{.width = kW, .height = kH, .quality = 95};
  recipe.fill = FillFixture;
  recipe.app1 = std::move(app1);
  return thumbtest::MakeJpeg(recipe);
}

// The same picture as a PNG, with one eXIf chunk per TIFF block at `place`.
Bytes PngFixture(std::vector<Bytes> exif = {}, ChunkPlace place = ChunkPlace::kBeforeImageData,
                 bool interlace = false) {
  thumbtest::PngRecipe recipe{.width = kW, .height = kH, .interlace = interlace};
  recipe.fill = FillFixture;
  Bytes file = thumbtest::MakePng(recipe);
  for (const Bytes& tiff : exif) file = thumbtest::WithPngChunk(file, "eXIf", tiff, place);
  return file;
}

// A picture of Y'CbCr (JPEG) or RGB (PNG) samples, width x height, as plain pixel triples.
struct Samples {
  int width = 0, height = 0;
  std::vector<std::array<uint8_t, 3>> pixels;
  RowLayout layout = RowLayout::kYCbCr8;
  std::array<uint8_t, 3>& at(int x, int y) { return pixels[y * width + x]; }
};

Samples StoredPng() {
  Samples s{kW, kH, std::vector<std::array<uint8_t, 3>>(kW * kH), RowLayout::kRGB8};
  for (int y = 0; y < kH; ++y) FillFixture(y, s.at(0, y).data());
  return s;
}

Samples Stored(const Bytes& file) {
  Samples s{kW, kH, std::vector<std::array<uint8_t, 3>>(kW * kH)};
  std::vector<Bytes> rows = thumbtest::DecodeJpegFully(file, JCS_YCbCr);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) std::memcpy(s.at(x, y).data(), rows[y].data() + x * 3, 3);
  }
  return s;
}

// The stored picture as it is shown: each stored pixel (x, y) moved to its place upright.
Samples Upright(Samples stored, int orientation) {
  const int w = stored.width, h = stored.height;
  const bool turned = orientation >= 5;
  Samples shown{turned ? h : w, turned ? w : h, stored.pixels, stored.layout};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:  // mirrored left to right
          sx = w - 1 - x;
          break;
        case 3:  // half a turn
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:  // mirrored top to bottom
          sy = h - 1 - y;
          break;
        case 5:  // across the main diagonal
          sx = y, sy = x;
          break;
        case 6:  // a quarter turn clockwise
          sx = h - 1 - y, sy = x;
          break;
        case 7:  // across the other diagonal
          sx = h - 1 - y, sy = w - 1 - x;
          break;
        case 8:  // a quarter turn anticlockwise
          sx = y, sy = w - 1 - x;
          break;
      }
      shown.at(sx, sy) = stored.at(x, y);
    }
  }
  return shown;
}

Canvas DrawSamples(const Samples& s, int64_t boxW, int64_t boxH, ScaleFormat sfmt) {
  std::vector<uint8_t> bytes;
  for (const auto& p : s.pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  MemoryPicture picture({0, 0, s.width, s.height}, s.layout, bytes);
  return *DrawCanvas(boxW, boxH, sfmt, picture);
}

struct Box {
  int64_t width, height;
  ScaleFormat sfmt;
};
// Shrinking with uneven steps, enlarging, and a box wider than the picture is high.
constexpr Box kBoxes[] = {
    {10, 10, ScaleBlend4}, {10, 10, ScaleNearest}, {37, 53, ScaleBlend4}, {60, 20, ScaleBlend4}};

// How each format carries an APP1 payload, and the samples it stores.
struct Kind {
  std::string name;
  Format format;
  std::function<Bytes(std::vector<Bytes> app1)> make;
  Samples stored;
};

std::vector<Kind> Kinds() {
  auto png = [](std::vector<Bytes> app1) {
    for (Bytes& payload : app1) payload = TiffOf(payload);
    return PngFixture(app1);
  };
  return {{"jpeg", Format::kJpeg, Fixture, Stored(Fixture())},
          {"png", Format::kPng, png, StoredPng()}};
}

TEST(Orientation, EachTurnDrawsTheUprightPicture) {
  for (const Kind& kind : Kinds()) {
    for (bool bigEndian : {false, true}) {
      for (int orientation = 1; orientation <= 8; ++orientation) {
        Bytes file =
            kind.make({ExifPayload(bigEndian, {.value = static_cast<uint32_t>(orientation)})});
        if (kind.format == Format::kJpeg) {
          ASSERT_EQ(Stored(file).pixels, kind.stored.pixels);
        }
        const Samples shown = Upright(kind.stored, orientation);
        for (const Box& box : kBoxes) {
          SCOPED_TRACE(kind.name + (bigEndian ? " MM" : " II") + " orientation " +
                       std::to_string(orientation) + " box " + std::to_string(box.width) + "x" +
                       std::to_string(box.height) + " sfmt " + std::to_string(box.sfmt));
          auto picture = Decode(kind.format, file);
          ASSERT_TRUE(picture) << picture.error().message();
          EXPECT_EQ((*picture)->orientation(), orientation);
          auto canvas = DrawCanvas(box.width, box.height, box.sfmt, **picture);
          ASSERT_TRUE(canvas) << canvas.error().message();
          EXPECT_EQ(canvas->pixels, DrawSamples(shown, box.width, box.height, box.sfmt).pixels);
        }
      }
    }
  }
}

TEST(Orientation, PortraitFitsTheBoxUpright) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    // Stored 24 x 16, shown 16 x 24 by a quarter turn: drawn 66 x 100 from column 17.
    auto picture = Decode(kind.format, kind.make({ExifPayload(true, {.value = 6})}));
    ASSERT_TRUE(picture);
    auto canvas = DrawCanvas(100, 100, ScaleBlend4, **picture);
    ASSERT_TRUE(canvas);
    for (int64_t x = 0; x < 100; ++x) {
      uint8_t alpha = canvas->pixels[(50 * 100 + x) * 4 + 3];
      EXPECT_EQ(alpha, x >= 17 && x < 83 ? 255 : 0) << "column " << x;
    }
  }
}

TEST(Orientation, BrokenTagsDrawThePictureAsStored) {
  Bytes good = ExifPayload(false, {.value = 6});
  Bytes cut(good.begin(), good.begin() + 30);  // ends inside the Orientation entry
  Bytes badOrder = good;
  badOrder[6] = 'I', badOrder[7] = 'M';
  Bytes badMagic = good;
  badMagic[8] = 43;
  Bytes manyEntries = good;
  manyEntries[14] = 0xff, manyEntries[15] = 0xff;  // the directory runs past the segment
  Bytes notExif = good;
  notExif[4] = 'X';
  struct Case {
    std::string name;
    std::vector<Bytes> app1;
  } cases[] = {
      {"value_0", {ExifPayload(false, {.value = 0})}},
      {"value_9", {ExifPayload(true, {.value = 9})}},
      {"value_65535", {ExifPayload(false, {.value = 65535})}},
      {"long_type", {ExifPayload(false, {.type = 4, .value = 6})}},
      {"two_values", {ExifPayload(true, {.count = 2, .value = 6})}},
      {"ifd_outside_segment", {ExifPayload(false, {.value = 6}, 4000)}},
      {"ifd_at_the_last_byte", {ExifPayload(true, {.value = 6}, 0xffffffff)}},
      {"cut_off", {cut}},
      {"only_the_name", {Bytes{'E', 'x', 'i', 'f', 0, 0}}},
      {"empty_segment", {Bytes{}}},
      {"bad_byte_order", {badOrder}},
      {"bad_magic", {badMagic}},
      {"entries_past_the_end", {manyEntries}},
      {"other_app1_name", {notExif}},
      {"only_the_first_exif_counts", {ExifPayload(false, {.value = 0}), good}},
  };
  // Shrunk, and enlarged so that every row is read.
  const std::pair<int, int> boxes[] = {{20, 20}, {kW * 3, kH * 3}};
  for (const Kind& kind : Kinds()) {
    std::vector<std::vector<uint8_t>> expected;
    for (auto [width, height] : boxes) {
      auto untagged = Decode(kind.format, kind.make({}));
      ASSERT_TRUE(untagged);
      auto canvas = DrawCanvas(width, height, ScaleBlend4, **untagged);
      ASSERT_TRUE(canvas);
      expected.push_back(canvas->pixels);
    }
    std::vector<std::pair<std::string, Bytes>> files;
    for (const Case& test : cases) files.emplace_back(test.name, kind.make(test.app1));
    if (kind.format == Format::kPng) {
      // The chunk holds the TIFF block alone, and counts only before the image data, however
      // many rows are read.
      files.emplace_back("png_with_the_app1_name", PngFixture({good}));
      files.emplace_back("png_after_the_image_data",
                         PngFixture({TiffOf(good)}, ChunkPlace::kAfterImageData));
      files.emplace_back("png_interlaced_after_the_image_data",
                         PngFixture({TiffOf(good)}, ChunkPlace::kAfterImageData, true));
    }
    for (const auto& [name, file] : files) {
      SCOPED_TRACE(kind.name + " " + name);
      for (size_t i = 0; i < std::size(boxes); ++i) {
        auto picture = Decode(kind.format, file);
        ASSERT_TRUE(picture) << picture.error().message();
        EXPECT_EQ((*picture)->orientation(), 1);
        auto canvas = DrawCanvas(boxes[i].first, boxes[i].second, ScaleBlend4, **picture);
        ASSERT_TRUE(canvas) << canvas.error().message();
        EXPECT_EQ(canvas->pixels, expected[i]);
      }
    }
  }
  // A non-Exif APP1 before the Exif one does not hide it.
  auto later = Decode(Format::kJpeg, Fixture({notExif, good}));
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->orientation(), 6);
}

}  // namespace
}  // namespace thumbnail
