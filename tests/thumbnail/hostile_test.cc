// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile still pictures against the engine: headers that hide their size from a cheap probe,
// sizes no camera makes, files that are no files, pictures that take too long. Each gets a
// one-line answer at once, and what a render is admitted with covers what its decoder holds.
#include <fcntl.h>
#include <lcms2.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/paths.h"
#include "gtest/gtest.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/image_testutil.h"
#include "tests/thumbnail/profile_testutil.h"
#include "tests/thumbnail/render_testutil.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/draw/drawCanvas.h"
#include "thumbnail/image/colorProfile.h"
#include "thumbnail/image/pictureCost.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/stillRender.h"

namespace thumbnail {
namespace {

using thumbtest::RenderAndWait;

using namespace std::chrono_literals;
using thumbtest::Bytes;

// Writes the low 16 bits of v with the high byte first, the order in which JPEG stores sizes.
// Bytes at and at + 1 must already exist, because the vector is not grown.
void Put16BE(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Writes v with its highest byte first: the shifts run 24, 16, 8, 0, so 1000000 (0x000f4240)
// becomes 00 0f 42 40. PNG keeps its sizes and checksums in this order.
void Put32BE(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Scans byte by byte rather than walking from segment to segment, and returns the index of the
// 0xff. It starts at 2 to pass the start-of-image marker. Throwing when nothing matches makes a
// wrong recipe fail loudly instead of letting a caller patch unrelated bytes.
size_t FindMarker(const Bytes& b, uint8_t marker) {
  for (size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xff && b[i + 1] == marker) return i;
  }
  throw std::runtime_error("marker not found");
}

// The progressive flag matters to the helpers below: it gives the file the frame marker 0xc2 that
// they search for. A row is width * 3 bytes, and i + y wraps at 256.
Bytes ProgressiveJpeg(int width, int height) {
  thumbtest::JpegRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.progressive = true;
  recipe.fill = [width](int y, uint8_t* row) {
    for (int i = 0; i < width * 3; ++i) row[i] = static_cast<uint8_t>(i + y);
  };
  return thumbtest::MakeJpeg(recipe);
}

// Two stray bytes before the frame marker: libjpeg skips them with a warning.
Bytes StrayBytesBeforeFrame(Bytes jpeg) {
  // The parameter is taken by value, so the insert changes this function's own copy. The file has
  // to be progressive: a baseline file has the frame marker 0xc0, and FindMarker would throw.
  jpeg.insert(jpeg.begin() + static_cast<ptrdiff_t>(FindMarker(jpeg, 0xc2)), {0, 0});
  return jpeg;
}

// Thousands of comment segments between the start of the image and the rest.
Bytes ManyComments(Bytes jpeg, int count) {
  Bytes comments;
  // One segment is five bytes: the marker ff fe, a length of 3 that counts its own two bytes, and
  // the one letter. With a count of 5000 the frame header moves 25000 bytes further into the file.
  for (int i = 0; i < count; ++i) comments.insert(comments.end(), {0xff, 0xfe, 0, 3, 'x'});
  // Offset 2 lies just behind the start-of-image marker, which has to stay first for the file to
  // be taken as a JPEG at all.
  jpeg.insert(jpeg.begin() + 2, comments.begin(), comments.end());
  return jpeg;
}

// Lies about the size of a real 16x16 picture. The scan data stays as it was, so just the header
// speaks of the larger picture.
Bytes JpegClaiming(uint16_t width, uint16_t height) {
  Bytes jpeg = ProgressiveJpeg(16, 16);
  const size_t frame = FindMarker(jpeg, 0xc2);
  // From the 0xff of the marker come two marker bytes, two length bytes and one precision byte, so
  // the height sits at +5 and the width at +7. Height comes first in a JPEG frame header.
  Put16BE(jpeg, frame + 5, height);
  Put16BE(jpeg, frame + 7, width);
  return jpeg;
}

// Builds an 8x8 grey picture and overwrites the size in its header. The pixel data still holds 8
// rows.
Bytes PngClaiming(uint32_t width, uint32_t height, int bit_depth) {
  thumbtest::PngRecipe recipe;
  recipe.width = recipe.height = 8;
  recipe.colorType = PNG_COLOR_TYPE_GRAY;
  recipe.bitDepth = bit_depth;
  // Eight pixels of bit_depth bits fill exactly bit_depth bytes, so that is the row length: 1 byte
  // at depth 1, 8 bytes at depth 8.
  recipe.fill = [bit_depth](int, uint8_t* row) { std::fill(row, row + bit_depth, 0x55); };
  Bytes png = thumbtest::MakePng(recipe);
  Put32BE(png, 16, width);  // IHDR's data starts after the signature, its length and type
  Put32BE(png, 20, height);
  // The checksum must be redone, or libpng would reject the header for its CRC before the size
  // counts. It covers the 4 type bytes from offset 12 and the 13 data bytes, 17 in all, and is
  // stored right behind them at 12 + 17 = 29.
  Put32BE(png, 29, static_cast<uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

// Enlarges the frame alone: the logical screen stays 4x4, so a size reported for this file must
// come from the frame.
Bytes GifClaiming(uint16_t width, uint16_t height) {
  thumbtest::GifRecipe recipe;
  recipe.colors = {{0, 0, 0}, {255, 255, 255}};
  recipe.width = recipe.height = recipe.screenWidth = recipe.screenHeight = 4;
  recipe.pixel = [](int x, int) { return static_cast<uint8_t>(x & 1); };
  Bytes gif = thumbtest::MakeGif(recipe);
  // The search starts behind the 13 bytes of header and screen descriptor and the two 3-byte
  // colours, at offset 19. The bound i + 9 keeps the four writes below inside the file.
  for (size_t i = 13 + 3 * 2; i + 9 < gif.size(); ++i) {
    if (gif[i] == ',') {
      // After the comma come two bytes each of left and top, then the width at +5 and the height
      // at +7. GIF stores the low byte first, unlike the two formats above.
      gif[i + 5] = static_cast<uint8_t>(width);
      gif[i + 6] = static_cast<uint8_t>(width >> 8);
      gif[i + 7] = static_cast<uint8_t>(height);
      gif[i + 8] = static_cast<uint8_t>(height >> 8);
      break;
    }
  }
  return gif;
}

// Built from the iterators, so zero bytes inside the picture are kept and do not end the string.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sends each file through the whole engine by path. One thumbnailer serves the full list in turn,
// so a refused picture must also leave it able to answer for the next.
TEST(HostilePictures, EachGetsItsAnswer) {
  testsupport::TempDir dir("hostile_test");
  // The pixel counts lie on both sides of the limit: 23160 x 23160 is 536385600 and is refused,
  // while 25000 x 20000 is exactly 500000000 and passes, because the limit refuses only what is
  // above it.
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: a thumbnail
  } cases[] = {
      {"stray.jpg", StrayBytesBeforeFrame(ProgressiveJpeg(600, 400)), ""},
      {"comments.jpg", ManyComments(ProgressiveJpeg(600, 400), 5000), ""},
      {"huge.jpg", JpegClaiming(23160, 23160),
       "Image too large to thumbnail: 23160x23160 pixels, more than 500000000"},
      {"huge.png", PngClaiming(1000000, 100000, 1),
       "Image too large to thumbnail: 1000000x100000 pixels, more than 500000000"},
      {"huge.gif", GifClaiming(65535, 65535),
       "Image too large to thumbnail: 65535x65535 pixels, more than 500000000"},
      // Just within the limit: the header passes, and the file's missing rows fail as usual.
      {"large.png", PngClaiming(25000, 20000, 8), "Not enough image data"},
  };
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    testsupport::WriteFile(dir / test.name, Text(test.file));
    auto rendered = thumbnailer->RenderFile_NoCache(dir / test.name);
    if (test.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // result that succeeded.
      EXPECT_TRUE(rendered) << rendered.error().message();
    } else {
      // Must be an ASSERT: on an unexpected success the next line would ask for an error that is
      // not there.
      ASSERT_FALSE(rendered);
      EXPECT_EQ(rendered.error().message(), test.error);
    }
  }
}

TEST(HostilePictures, WhatIsNoRegularFileIsRefusedBeforeAnyRead) {
  testsupport::TempDir dir("hostile_test");
  // A named pipe whose writer never writes, and a link to a pipe the process holds open.
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  // The write end stays open through the loop, so a read from this pipe would wait for data
  // instead of seeing the end of the file.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The link names the pipe by its descriptor number in this process, so the read end must stay
  // open for as long as the link is used.
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(pipe_ends[0])).c_str(),
                    (dir / "stdin.png").c_str()),
            0);
  ASSERT_EQ(mkdir((dir / "folder.gif").c_str(), 0700), 0);
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const char* name : {"fifo.jpg", "stdin.png", "folder.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // The render runs on its own thread so that a blocking open or read shows up as a timeout. The
    // lambda borrows path and thumbnailer. Both are declared before answer and so outlive it, and
    // the future's destructor waits for the task.
    auto answer = std::async(std::launch::async, [&] { return RenderAndWait(*thumbnailer, path); });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the render blocks";
    auto rendered = answer.get();
    ASSERT_FALSE(rendered);
    // The message names the path as it was asked for, here the link and not what it points to, and
    // it ends in a newline, unlike the one-line errors in the test above.
    EXPECT_EQ(rendered.error().message(), "Not a regular file for '" + path + "'\n");
  }
  // Closed only after the last render, because the checks on stdin.png depend on both ends.
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// What the heap holds now, as glibc counts it.
uint64_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  // glibc serves large blocks by mmap and counts them in hblkhd, apart from uordblks. Without the
  // second term the biggest picture buffers would be missing from the sum.
  return info.uordblks + info.hblkhd;
}

// Compares three numbers for each picture: a lower bound worked out by hand, the cost told from
// the header, and the heap growth measured after drawing. The cost must be at least as large as
// both others.
TEST(HostilePictures, TheAdmittedCostCoversWhatTheDecoderHolds) {
  thumbtest::PngRecipe interlaced;
  interlaced.width = 3000;
  interlaced.height = 2000;
  interlaced.interlace = true;
  interlaced.fill = [](int y, uint8_t* row) { std::fill(row, row + 3000 * 3, y & 0xff); };
  thumbtest::GifRecipe gif;
  gif.screenWidth = gif.width = 3000;
  gif.screenHeight = gif.height = 400;
  gif.interlace = true;
  gif.colors = {{0, 0, 0}, {255, 255, 255}};
  gif.pixel = [](int x, int y) { return static_cast<uint8_t>((x + y) & 1); };
  // At 4:2:0, 64 two-byte coefficients per 8x8 block and 1.5 samples per pixel.
  const uint64_t coefficients = 1200 * 800 * 3;
  struct Case {
    const char* name;
    Bytes file;
    // For the interlaced files the bound is 200 rows: 3000 pixels of 3 bytes make 9000 bytes a PNG
    // row, 1800000 in all, and one index byte per pixel makes 3000 bytes a GIF row, 600000 in all.
    uint64_t at_least;
  } cases[] = {
      {"stray.jpg", StrayBytesBeforeFrame(ProgressiveJpeg(1200, 800)), coefficients},
      {"comments.jpg", ManyComments(ProgressiveJpeg(1200, 800), 5000), coefficients},
      {"interlaced.png", thumbtest::MakePng(interlaced), 200 * 9000},
      {"interlaced.gif", thumbtest::MakeGif(gif), 200 * 3000},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    thumbtest::MemFile file(test.file);
    // Taken after the file has been set up and before its header is read, so the growth covers the
    // decoder and the canvas but not the test's own copy of the file.
    const uint64_t before = HeapInUse();
    const PictureFormat* format = FindPictureFormat(base::Ext(test.name));
    ASSERT_NE(format, nullptr);
    auto picture = ReadPictureHeader(*format, file.fd());
    ASSERT_TRUE(picture) << picture.error().message();
    // Asked before any row is decoded, so the figure rests on what the header reading found out,
    // even behind stray bytes or 5000 comments.
    const uint64_t cost = StillRenderBytes(**picture, 100, 100);
    EXPECT_GE(cost, test.at_least);
    // Drawn with the decoder's buffers still held, as at the render's peak.
    (*picture)->LimitBytes((*picture)->DecodeBytes(100, 100));
    // Also shows that DecodeBytes suffices: the decoder is limited to exactly the amount it named,
    // and the drawing must still succeed.
    auto canvas = DrawCanvas(100, 100, ScaleBlend4, **picture);
    ASSERT_TRUE(canvas) << canvas.error().message();
    // Read while picture and canvas are both alive. After either is destroyed the difference would
    // no longer show what was held together.
    const uint64_t held = HeapInUse() - before;
    EXPECT_GE(cost, held);
  }
}

// An input profile of one table of grid^3 points, 16 bits each, that swaps red and blue.
Bytes TableProfile(int grid) {
  // Captures nothing, so it converts to the plain function pointer that Little CMS takes.
  // Returning 1 tells the sampler to go on, and 0 would stop it.
  auto swap = [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> int {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    return 1;
  };
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
  // The null table leaves the points to be filled in by the sampling call below. The size is
  // grid^3 points * 3 channels * 2 bytes: a grid of 60 gives 1296000 bytes, and 140 gives
  // 16464000.
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, grid, 3, 3, nullptr);
  cmsStageSampleCLut16bit(table, swap, nullptr, 0);
  // From here the stage belongs to the pipeline and must not be freed separately.
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
  return thumbtest::OneTableProfile(cmsSigInputClass, cmsSigRgbData, cmsSigXYZData, pipeline);
}

TEST(HostilePictures, LargeColourProfilesAreCountedAndConvert) {
  // 1.3 MB and 16 MB of tables: the second the most a JPEG's profile chunks carry.
  for (int grid : {60, 140}) {
    SCOPED_TRACE(grid);
    thumbtest::JpegRecipe recipe;
    recipe.width = recipe.height = 64;
    recipe.fill = [](int, uint8_t* row) { std::fill(row, row + 64 * 3, 200); };
    recipe.icc = TableProfile(grid);
    auto picture = thumbtest::Decode(thumbtest::Format::kJpeg, thumbtest::MakeJpeg(recipe));
    ASSERT_TRUE(picture) << picture.error().message();
    // Proves that the profile came back whole from the chunks it was split into. With a shortened
    // one the checks below would say nothing about the large case.
    ASSERT_EQ((*picture)->icc_profile().size(), recipe.icc.size());
    // For the grid of 140 this asks for more than 82 million bytes, although the picture itself is
    // just 64x64: the profile decides the cost here.
    EXPECT_GE(StillRenderBytes(**picture, 100, 100), 5 * recipe.icc.size());
    // Little CMS's peak for such a profile fits in what is counted for it.
    auto transform = SrgbTransform::For((*picture)->icc_profile(), (*picture)->layout());
    ASSERT_TRUE(transform) << transform.error().message();
    // A result can be a success and still hold a null pointer, so this checks separately that
    // there is a conversion.
    EXPECT_NE(*transform, nullptr);
  }
}

// The counterpart to the cost test: there the full amount from DecodeBytes is enough, here a
// quarter of it has to end in the decoder's own error and not in a larger allocation.
TEST(HostilePictures, ADecoderRefusesToHoldMoreThanItWasAdmittedWith) {
  thumbtest::PngRecipe interlaced;
  interlaced.width = 2000;
  interlaced.height = 2000;
  interlaced.interlace = true;
  interlaced.fill = [](int, uint8_t* row) { std::fill(row, row + 2000 * 3, 7); };
  struct Case {
    const char* name;
    thumbtest::Format format;
    Bytes file;
    std::string error;
  } cases[] = {
      {"progressive jpeg", thumbtest::Format::kJpeg, ProgressiveJpeg(1200, 800),
       "Insufficient memory: JPEG image too large to decode"},
      {"interlaced png", thumbtest::Format::kPng, thumbtest::MakePng(interlaced),
       "Interlaced image too large to thumbnail"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto picture = thumbtest::Decode(test.format, test.file);
    // Opening the file must still work, as the limit is set afterwards. The refusal is expected
    // from the drawing alone.
    ASSERT_TRUE(picture) << picture.error().message();
    // As if the file had changed since its cost was told: its real need is more than admitted.
    (*picture)->LimitBytes((*picture)->DecodeBytes(100, 100) / 4);
    auto canvas = DrawCanvas(100, 100, ScaleBlend4, **picture);
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().message(), test.error);
  }
}

// The files are built and their headers read before RenderScaledImage is called, so what has to be
// cut short is the decoding of rows. The pictures are large enough that no format finishes within
// the limit.
TEST(HostilePictures, AStillRenderStopsAtItsWallClock) {
  thumbtest::PngRecipe png;
  png.width = 3000;
  png.height = 3000;
  png.fill = [](int y, uint8_t* row) {
    // The largest product, 8999 * 2999 = 26988001, fits an int, and the cast keeps its low byte.
    for (int i = 0; i < 3000 * 3; ++i) row[i] = static_cast<uint8_t>(i * y);
  };
  thumbtest::GifRecipe gif;
  gif.screenWidth = gif.width = 2000;
  gif.screenHeight = gif.height = 2000;
  gif.colors = {{0, 0, 0}, {255, 255, 255}};
  gif.pixel = [](int x, int y) { return static_cast<uint8_t>((x * y) & 1); };
  struct Case {
    thumbtest::Format format;
    Bytes file;
  } cases[] = {
      {thumbtest::Format::kJpeg, ProgressiveJpeg(3000, 2000)},
      {thumbtest::Format::kPng, thumbtest::MakePng(png)},
      {thumbtest::Format::kGif, thumbtest::MakeGif(gif)},
  };
  RenderSpec render;
  render.width = render.height = 100;
  // The limit appears in the expected message as "1 ms", so the two must be changed together.
  render.still_wall_clock = 1ms;
  for (const Case& test : cases) {
    auto picture = thumbtest::Decode(test.format, test.file);
    ASSERT_TRUE(picture) << picture.error().message();
    auto rendered = RenderScaledImage(render, **picture);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().message(), "Picture took longer than 1 ms to decode");
  }
}

}  // namespace
}  // namespace thumbnail
