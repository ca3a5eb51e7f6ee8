// SPDX-License-Identifier: GPL-3.0-or-later
// crush end to end against libimagequant and libpng: the PNG's chunks are parsed and its pixels
// inflated and unfiltered here, so the test sees what a PNG reader sees.
#include "thumbnail/encode/imagecrush.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/png.h"
#include "thumbnail/encode/imagecrushSteps.h"

namespace thumbnail {
namespace {

// One chunk as stored: the type is kept as its four raw characters, and the data leaves out the
// length, type and CRC fields.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// The chunks of a PNG file after its signature; a bad signature, length or CRC fails the test.
std::vector<Chunk> ParseChunks(const Bytes& png) {
  // Chunks read before a failure are still returned, so callers get a partial list while the test
  // is already marked as failed.
  std::vector<Chunk> chunks;
  EXPECT_GE(png.size(), 8u);
  if (png.size() < 8 || std::memcmp(png.data(), testsupport::kPngSignature, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  size_t at = 8;
  while (at < png.size()) {
    // A chunk takes 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. Checking this
    // first also keeps the subtraction below from wrapping around.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "truncated chunk at " << at;
      return chunks;
    }
    uint32_t length = testsupport::ReadBigEndian32(&png[at]);
    // Comparing the length with what is left, rather than adding it to the position, means a huge
    // length cannot overflow. Passing this check also puts the CRC field read below inside the
    // file.
    if (png.size() - at - 12 < length) {
      ADD_FAILURE() << "chunk longer than the file at " << at;
      return chunks;
    }
    Chunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
    chunk.data.assign(png.begin() + at + 8, png.begin() + at + 8 + length);
    // A PNG CRC covers the type and the data but not the length field, hence the start at offset 4
    // and the 4 extra bytes.
    uint32_t crc = crc32(0, &png[at + 4], length + 4);
    EXPECT_EQ(crc, testsupport::ReadBigEndian32(&png[at + 8 + length])) << chunk.type;
    chunks.push_back(std::move(chunk));
    // An IHDR with 13 data bytes moves the position from 8 to 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return chunks;
}

// What a reader takes from the file: the header fields, the palette, the alphas and the indices.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  int colorType = 0;
  int interlace = 0;
  std::vector<uint8_t> plte;
  // Kept apart from the bytes so that a tRNS chunk with no data still differs from a missing one.
  bool hasTrns = false;
  std::vector<uint8_t> trns;
  std::vector<uint8_t> indices;  // width x height, filters undone
  // Chunk types in file order, with a run of neighbours of the same type entered once.
  std::vector<std::string> order;
};

// Picks whichever of left, above and upper left is closest to a + b - c, with ties going to a,
// then b. For a = 10, b = 20, c = 12 the estimate is 18 and the distances are 8, 2 and 6, so b
// wins. The tie order is part of the PNG format; changing it would corrupt rows.
int Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters of 8-bit indexed rows (one byte per pixel).
std::vector<uint8_t> Unfilter(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    // Each stored row is one filter byte followed by width index bytes, so the stride in raw is
    // width + 1, while in out it is width.
    const uint8_t* row = &raw[size_t{y} * (width + 1)];
    uint8_t filter = row[0];
    EXPECT_LE(filter, 4) << "row " << y;
    uint8_t* cur = &out[size_t{y} * width];
    const uint8_t* prev = y > 0 ? &out[size_t{y - 1} * width] : nullptr;
    for (uint32_t x = 0; x < width; ++x) {
      // Predictors come from bytes already restored in out, not from the filtered input, so rows
      // must run top to bottom and pixels left to right. Neighbours outside the picture count as
      // 0.
      int a = x > 0 ? cur[x - 1] : 0;
      int b = prev ? prev[x] : 0;
      int c = (prev && x > 0) ? prev[x - 1] : 0;
      int predictor = 0;
      switch (filter) {
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          // The sum is taken in int: 200 and 101 give 150, where an 8-bit sum would have wrapped
          // first.
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = Paeth(a, b, c);
          break;
      }
      // The addition is modulo 256, as PNG filters require: a stored 200 with a predictor of 100
      // gives 44.
      cur[x] = static_cast<uint8_t>(row[1 + x] + predictor);
    }
  }
  return out;
}

// Inflates the whole zlib stream in one call and returns exactly the expected number of bytes,
// zero-filled at the end if the stream gave fewer.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& compressed, size_t expected) {
  std::vector<uint8_t> out(expected + 1);  // one spare byte shows data beyond the rows
  z_stream stream = {};
  EXPECT_EQ(inflateInit(&stream), Z_OK);
  stream.next_in = const_cast<uint8_t*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH reports Z_STREAM_END only when the stream is complete, its checksum matches and all
  // output fitted. One surplus byte lands in the spare one and fails the total_out check; more
  // than that fails here.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.total_out, expected);
  inflateEnd(&stream);
  out.resize(expected);
  return out;
}

// Collects the fields from the chunks first, then inflates and unfilters the pixels, because the
// row length is known only from IHDR and the compressed data may be spread over several IDAT
// chunks.
DecodedPng Decode(const Bytes& png) {
  DecodedPng decoded;
  std::vector<uint8_t> idat;
  for (const Chunk& chunk : ParseChunks(png)) {
    // Several IDAT chunks in a row count as one entry, so the order check does not depend on how
    // the encoder splits its data. IDAT chunks separated by another type would still show up
    // twice.
    if (decoded.order.empty() || decoded.order.back() != chunk.type) {
      decoded.order.push_back(chunk.type);
    }
    if (chunk.type == "IHDR") {
      EXPECT_EQ(chunk.data.size(), 13u);
      decoded.width = testsupport::ReadBigEndian32(&chunk.data[0]);
      decoded.height = testsupport::ReadBigEndian32(&chunk.data[4]);
      decoded.depth = chunk.data[8];
      decoded.colorType = chunk.data[9];
      EXPECT_EQ(chunk.data[10], 0);  // deflate
      EXPECT_EQ(chunk.data[11], 0);  // adaptive filtering
      decoded.interlace = chunk.data[12];
    } else if (chunk.type == "PLTE") {
      decoded.plte = chunk.data;
    } else if (chunk.type == "tRNS") {
      decoded.hasTrns = true;
      decoded.trns = chunk.data;
    } else if (chunk.type == "IDAT") {
      // The IDAT chunks hold consecutive pieces of a single zlib stream, so they are joined before
      // inflating.
      idat.insert(idat.end(), chunk.data.begin(), chunk.data.end());
    }
  }
  std::vector<uint8_t> raw = Inflate(idat, size_t{decoded.width + 1} * decoded.height);
  if (raw.size() == size_t{decoded.width + 1} * decoded.height) {
    decoded.indices = Unfilter(raw, decoded.width, decoded.height);
  }
  return decoded;
}

// Only IHDR, PLTE, an optional tRNS, IDAT and IEND, in that order.
void ExpectOnlyTheIndexedChunks(const DecodedPng& png) {
  std::vector<std::string> expected = {"IHDR", "PLTE"};
  // This fixes only where tRNS stands, not whether it must exist; tests that care check hasTrns
  // themselves.
  if (png.hasTrns) expected.push_back("tRNS");
  expected.insert(expected.end(), {"IDAT", "IEND"});
  EXPECT_EQ(png.order, expected);
  EXPECT_EQ(png.depth, 8);
  // Colour type 3 is a palette picture, with one index byte per pixel at depth 8.
  EXPECT_EQ(png.colorType, 3);
  EXPECT_EQ(png.interlace, 0);
}

using Rgba = std::array<uint8_t, 4>;

// Within the quantizer's rounding of each channel; colours of distinct tiles are much further
// apart.
bool Near(const Rgba& a, const Rgba& b) {
  for (int k = 0; k < 4; ++k) {
    if (std::abs(a[k] - b[k]) > 2) return false;
  }
  return true;
}

// The straight colour and alpha a reader sees at one index.
Rgba ColorAt(const DecodedPng& png, uint8_t index) {
  EXPECT_LT(size_t{index} * 3, png.plte.size());
  // The last byte of the triplet must exist as well: index 5 reads bytes 15 to 17, so the palette
  // needs at least 18. Otherwise the result is all zeros, after the failure noted above.
  if (size_t{index} * 3 + 2 >= png.plte.size()) return {};
  // PNG lets tRNS be shorter than the palette; entries past its end are fully opaque.
  uint8_t alpha = index < png.trns.size() ? png.trns[index] : 255;
  return {png.plte[index * 3], png.plte[index * 3 + 1], png.plte[index * 3 + 2], alpha};
}

// Builds the canvas row by row with four bytes per pixel. The channels that pixel returns go in
// unchanged, so a translucent colour must already be premultiplied by its alpha.
Canvas MakeCanvas(int64_t width, int64_t height, Rgba (*pixel)(int64_t x, int64_t y)) {
  Canvas canvas{width, height, {}};
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      Rgba c = pixel(x, y);
      canvas.pixels.insert(canvas.pixels.end(), c.begin(), c.end());
    }
  }
  return canvas;
}

// An all-zero canvas must shrink to a single palette entry with alpha 0, with every pixel pointing
// at it.
TEST(CrushTest, TransparentCanvasIsOneTransparentBlack) {
  Canvas canvas{100, 100, std::vector<uint8_t>(100 * 100 * 4, 0)};
  base::Result<SharedBytes> png = crush(canvas, 10);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  ASSERT_NE(*png, nullptr);
  DecodedPng decoded = Decode(**png);
  ExpectOnlyTheIndexedChunks(decoded);
  EXPECT_EQ(decoded.width, 100u);
  EXPECT_EQ(decoded.height, 100u);
  EXPECT_EQ(decoded.plte, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_TRUE(decoded.hasTrns);
  EXPECT_EQ(decoded.trns, (std::vector<uint8_t>{0}));
  ASSERT_EQ(decoded.indices.size(), 100u * 100u);
  for (uint8_t index : decoded.indices) ASSERT_EQ(index, 0);
}

// Few opaque colours, at least 16 apart in some channel, so the quantizer keeps each one within a
// step or two; placed so that a swap of rows and columns or a wrong row length moves them.
Rgba Tiles(int64_t x, int64_t y) {
  // Green passes 255 from y = 90 on and wraps: 9 * 30 = 270 is stored as 14, close to the 0 of the
  // first tile row. The checkerboard in blue (16 or 216) keeps such tiles apart, since the parity
  // of 9 and 0 differs.
  return {static_cast<uint8_t>(x / 10 * 20), static_cast<uint8_t>(y / 10 * 30),
          static_cast<uint8_t>((x / 10 + y / 10) % 2 * 200 + 16), 255};
}

// The wide and tall sizes are transposes with the same pixel count, so only correct row handling
// passes both; 1x7 covers rows of a single byte.
TEST(CrushTest, EveryPixelStaysInPlace) {
  for (auto [width, height] : {std::pair{120, 80}, std::pair{80, 120}, std::pair{1, 7}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Canvas canvas = MakeCanvas(width, height, Tiles);
    base::Result<SharedBytes> png = crush(canvas, 10);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    DecodedPng decoded = Decode(**png);
    ExpectOnlyTheIndexedChunks(decoded);
    EXPECT_FALSE(decoded.hasTrns);  // every colour is opaque
    EXPECT_EQ(decoded.width, static_cast<uint32_t>(width));
    EXPECT_EQ(decoded.height, static_cast<uint32_t>(height));
    ASSERT_EQ(decoded.indices.size(), size_t(width * height));
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        Rgba seen = ColorAt(decoded, decoded.indices[y * width + x]);
        ASSERT_TRUE(Near(seen, Tiles(x, y))) << "pixel " << x << "," << y;
      }
    }
  }
}

// Opaque tiles beside transparent ones and one half-transparent premultiplied orange.
Rgba Mixed(int64_t x, int64_t y) {
  // The bands are 10 rows each: clear for y 0 to 9, orange for 10 to 19, tiles from 20 on. The
  // pixel checks in the palette test pick rows 0, 15 and 30 to hit one of each.
  if (y < 10) return {0, 0, 0, 0};
  if (y < 20) return {64, 32, 16, 128};
  return Tiles(x, y);
}

TEST(CrushTest, PaletteIsWrittenAsStraightColour) {
  Canvas canvas = MakeCanvas(40, 40, Mixed);
  base::Result<SharedBytes> png = crush(canvas, 10);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  DecodedPng decoded = Decode(**png);
  ExpectOnlyTheIndexedChunks(decoded);
  ASSERT_TRUE(decoded.hasTrns);
  // Must stop the test when empty, as back() below needs an element.
  ASSERT_FALSE(decoded.trns.empty());
  EXPECT_LT(decoded.trns.back(), 255);  // tRNS ends at the last entry below 255
  // Compared exactly rather than with Near: a fully transparent pixel has to come out as pure
  // black with alpha 0.
  EXPECT_EQ(ColorAt(decoded, decoded.indices[0]), (Rgba{0, 0, 0, 0}));
  // Straight 127, 63, 31 at alpha 128 (64 * 65535 / 128 >> 8 = 127), give or take rounding.
  Rgba orange = ColorAt(decoded, decoded.indices[15 * 40]);
  const Rgba expected = {127, 63, 31, 128};
  EXPECT_LT(orange[3], 255);
  EXPECT_TRUE(Near(orange, expected));
  EXPECT_TRUE(Near(ColorAt(decoded, decoded.indices[30 * 40 + 5]), Tiles(5, 30)));
}

// All threads read one canvas, and each writes only its own slot of good, which is sized before
// the first thread starts. The counts are read after every join, so no lock is needed.
TEST(CrushTest, RunsOnManyThreadsAtOnce) {
  Canvas canvas = MakeCanvas(100, 100, Mixed);
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&canvas, &good, t] {
      for (int i = 0; i < 3; ++i) {
        base::Result<SharedBytes> png = crush(canvas, 10);
        if (png && (*png)->size() > 8) ++good[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 3);
}

TEST(CrushTest, SpeedOutsideTheLibraryRangeFailsInSetSpeed) {
  Canvas canvas{4, 4, std::vector<uint8_t>(4 * 4 * 4, 0)};
  // 11 and 0 lie just outside the accepted 1 to 10. The last value does not fit in 32 bits, and is
  // built from an int64_t because shifting a plain int that far is undefined.
  for (int64_t speed : {int64_t{11}, int64_t{0}, int64_t{-1}, int64_t{1} << 32}) {
    base::Result<SharedBytes> png = crush(canvas, speed);
    ASSERT_FALSE(png.has_value()) << speed;
    EXPECT_EQ(png.error().message(), "SetSpeed: Value out of range") << speed;
  }
  EXPECT_TRUE(crush(canvas, 1).has_value());
}

TEST(CrushTest, PicturesTheLibraryRefusesFailInNewImage) {
  // The negative width comes with 5 * 10 * 4 = 200 bytes, so its sign is the only thing wrong. The
  // last canvas has 399 bytes where 400 are needed.
  const std::vector<Canvas> canvases = {
      {0, 100, {}},
      {100, 0, {}},
      {-5, 10, std::vector<uint8_t>(200, 0)},
      {10, 10, std::vector<uint8_t>(10 * 10 * 4 - 1, 0)},  // a pixel short
  };
  for (const Canvas& canvas : canvases) {
    base::Result<SharedBytes> png = crush(canvas, 10);
    ASSERT_FALSE(png.has_value()) << canvas.width << "x" << canvas.height;
    EXPECT_EQ(png.error().message(), "NewImage: Failed to create image (invalid argument)");
  }
}

TEST(ImageToRgba32Test, IsTheCanvasBytesOfItsSize) {
  Canvas canvas = MakeCanvas(3, 2, Tiles);
  std::span<const uint8_t> bytes = imageToRgba32(canvas);
  // The same address shows that the result is a view, not a copy, so it is usable only while the
  // canvas lives and its pixels are not reallocated.
  EXPECT_EQ(bytes.data(), canvas.pixels.data());
  EXPECT_EQ(bytes.size(), 24u);
  canvas.pixels.resize(40);  // spare bytes past the picture are not part of it
  EXPECT_EQ(imageToRgba32(canvas).size(), 24u);
  EXPECT_TRUE(imageToRgba32(Canvas{0, 2, {}}).empty());
}

TEST(Rgb8PaletteToImageTest, LaysOutRowsOfWidthBytes) {
  std::vector<uint8_t> indices = {0, 1, 2, 3, 4, 5};
  imagequant::Palette palette(6, imagequant::Color{1, 2, 3, 255});
  PalettedImage image = rgb8PaletteToImage(3, 2, indices, palette);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.indices, indices);
  EXPECT_EQ(image.palette, palette);
  // Missing indices are filled with 0 up to width * height, here 2 given and 4 added.
  PalettedImage shortOne = rgb8PaletteToImage(3, 2, std::vector<uint8_t>{7, 7}, palette);
  EXPECT_EQ(shortOne.indices, (std::vector<uint8_t>{7, 7, 0, 0, 0, 0}));
}

TEST(EncodePalettedPngTest, StraightColoursAndShortestTrns) {
  PalettedImage image;
  image.width = 2;
  image.height = 3;
  // One pixel per palette entry, so every entry is used and the indices must come back unchanged.
  image.indices = {0, 1, 2, 3, 4, 5};
  image.palette = {
      {9, 9, 9, 0},         // alpha 0 becomes black whatever the channels say
      {10, 20, 30, 255},    // opaque colours stay as they are
      {64, 32, 16, 128},    // 127, 63, 31
      {200, 100, 50, 200},  // 255, 127, 63
      {255, 0, 0, 128},     // a channel above its alpha saturates: 255 * 65535 / 128 >> 8 = 509
      {1, 2, 3, 255},       // opaque after the last translucent entry: not in tRNS
  };
  base::Result<Bytes> png = EncodePalettedPng(image);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  DecodedPng decoded = Decode(*png);
  ExpectOnlyTheIndexedChunks(decoded);
  EXPECT_EQ(decoded.plte, (std::vector<uint8_t>{0, 0, 0, 10, 20, 30, 127, 63, 31, 255, 127, 63, 255,
                                                0, 0, 1, 2, 3}));
  // tRNS is matched to the palette by position, so the opaque entry 1 still takes a 255 between
  // translucent ones; only the opaque tail is dropped, leaving 5 alphas for 6 colours.
  EXPECT_EQ(decoded.trns, (std::vector<uint8_t>{0, 255, 128, 200, 128}));
  EXPECT_EQ(decoded.indices, image.indices);
}

TEST(EncodePalettedPngTest, UsesDeflateLevelNine) {
  Canvas canvas = MakeCanvas(100, 100, Mixed);
  base::Result<SharedBytes> png = crush(canvas, 10);
  ASSERT_TRUE(png.has_value());
  for (const Chunk& chunk : ParseChunks(**png)) {
    if (chunk.type != "IDAT") continue;
    ASSERT_GE(chunk.data.size(), 2u);
    // The top two bits of the second zlib byte record the level group: zlib writes 2 for level 6
    // and 3 for levels 7 to 9. A byte of 0xDA gives 3, 0x9C gives 2.
    EXPECT_EQ(chunk.data[1] >> 6, 3) << "zlib header level field";
    // Only the first IDAT chunk starts with the zlib header; later ones continue the stream.
    break;
  }
}

TEST(EncodePalettedPngTest, FailuresAreLibpngMessages) {
  // Each picture breaks one thing: no width, no palette, or 3 indices where 4 * 4 = 16 are needed.
  // The message text is left open, but it must be non-empty and on a single line.
  PalettedImage zeroWide;
  zeroWide.width = 0;
  zeroWide.height = 1;
  zeroWide.palette = {{0, 0, 0, 0}};
  PalettedImage noPalette;
  noPalette.width = 1;
  noPalette.height = 1;
  noPalette.indices = {0};
  PalettedImage tooFewIndices;
  tooFewIndices.width = 4;
  tooFewIndices.height = 4;
  tooFewIndices.indices = {0, 0, 0};
  tooFewIndices.palette = {{0, 0, 0, 0}};
  for (const PalettedImage* image : {&zeroWide, &noPalette, &tooFewIndices}) {
    base::Result<Bytes> png = EncodePalettedPng(*image);
    ASSERT_FALSE(png.has_value());
    EXPECT_FALSE(png.error().message().empty());
    EXPECT_EQ(png.error().message().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace thumbnail
