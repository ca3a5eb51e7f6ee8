// SPDX-License-Identifier: GPL-3.0-or-later
// What a render states it will hold before it starts: a still picture's cost from its decoder's
// header, a video's from the frame size its container states (real clips, made by ffmpeg here),
// and the largest child this process has seen.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child.h"
#include "gtest/gtest.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/image/pictureCost.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/video/container.h"
#include "thumbnail/video/videoCost.h"

namespace thumbnail {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(StillRenderBytesTest, FollowsWhatTheDecoderHolds) {
  using thumbtest::MakeGif;
  using thumbtest::MakeJpeg;
  using thumbtest::MakePng;
  // A grey 3000 x 2000 picture, as JPEG and as PNG.
  const auto grey = [](auto& recipe) {
    recipe.width = 3000;
    recipe.height = 2000;
    recipe.fill = [](int, uint8_t* row) { std::fill(row, row + 3000 * 3, 128); };
  };
  thumbtest::JpegRecipe baseline;
  grey(baseline);
  thumbtest::JpegRecipe progressive = baseline;
  progressive.progressive = true;
  thumbtest::PngRecipe streamed;
  grey(streamed);
  thumbtest::PngRecipe interlaced = streamed;
  interlaced.interlace = true;
  thumbtest::GifRecipe gif;
  gif.screenWidth = gif.width = 3000;
  gif.screenHeight = gif.height = 20;
  gif.colors = {{0, 0, 0}, {255, 255, 255}};
  gif.pixel = [](int x, int) { return static_cast<uint8_t>(x & 1); };
  // A header that claims 65000 x 65000: the decoder refuses its coefficient image unallocated.
  thumbtest::JpegRecipe tiny;
  tiny.width = tiny.height = 16;
  tiny.progressive = true;
  tiny.fill = [](int, uint8_t* row) { std::fill(row, row + 16 * 3, 128); };
  thumbtest::Bytes claimsHuge = MakeJpeg(tiny);
  for (size_t i = 0; i + 9 < claimsHuge.size(); ++i) {
    if (claimsHuge[i] == 0xFF && claimsHuge[i + 1] == 0xC2) {
      for (size_t at : {i + 5, i + 7}) claimsHuge[at] = 0xFD, claimsHuge[at + 1] = 0xE8;
      break;
    }
  }
  // 6000000 pixels at 4:2:0: 64 coefficients of 2 bytes per 8x8 block, 1.5 samples per pixel.
  const uint64_t coefficients = 3000 * 2000 * 3;
  struct Case {
    const char* name;
    const char* extension;
    thumbtest::Bytes file;
    uint64_t atLeast, atMost;
  } cases[] = {
      {"baseline jpeg", ".jpg", MakeJpeg(baseline), 0, 8 * kMiB},
      {"progressive jpeg", ".jpeg", MakeJpeg(progressive), coefficients, coefficients + 8 * kMiB},
      // Rows of the claimed width count (the library's 16 luma rows and 8 of each half-width
      // chroma, beside what every render holds); no image of coefficients does.
      {"progressive jpeg past the decoder's limit", ".jpg", claimsHuge, 4 * kMiB + 65000 * 24,
       64 * kMiB},
      {"streamed png", ".png", MakePng(streamed), 0, 8 * kMiB},
      // Two kept rows of 9000 bytes for each of the 100 canvas rows.
      {"interlaced png", ".png", MakePng(interlaced), 200 * 9000, 12 * kMiB},
      {"gif", ".gif", MakeGif(gif), 0, 8 * kMiB},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    thumbtest::MemFile file(test.file);
    // The format's own header step, without the pixel limit that would refuse the huge claim.
    auto picture = FindPictureFormat(test.extension)->read_header(file.fd());
    ASSERT_TRUE(picture) << picture.error().message();
    const uint64_t estimate = StillRenderBytes(**picture, 100, 100);
    EXPECT_GE(estimate, test.atLeast);
    EXPECT_LE(estimate, test.atMost);
  }
}

TEST(MeasuredVideoRenderBytesTest, CountsTheLargestChildSeen) {
  const uint64_t before = MeasuredVideoRenderBytes();
  EXPECT_GE(before, kVideoRenderBytes);
  // A child that holds 600 MiB at its peak, as ffmpeg does for a 4K video.
  ASSERT_TRUE(base::RunCapture("python3", {"-c", "x = b'a' * (600 << 20)"}));
  EXPECT_GE(MeasuredVideoRenderBytes(), std::max(before, 600 * kMiB));
  // A video whose frame cannot be told counts at least that, and never less than a 4K frame.
  thumbtest::MemFile video(thumbtest::Bytes(10, 0));
  EXPECT_EQ(EstimateVideoRenderBytes(video.fd()),
            std::max(VideoRenderBytes({3840, 2160, false}), MeasuredVideoRenderBytes()));
}

// Real clips, made by ffmpeg here: the frame size the container states, and what it costs.
TEST(VideoCostTest, FrameSizeFromTheContainer) {
  testsupport::TempDir dir("video_cost_test");
  struct Case {
    const char* name;
    const char* codec;  // ffmpeg's encoder and options
    uint32_t width, height;
    bool deep;
  } cases[] = {
      {"h264.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 320, 240, false},
      {"h264.mov", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 336, 180, false},
      {"h264.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 640, 360, false},
      {"hevc10.mp4", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le", 384, 216, true},
      {"hevc10.mkv", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le", 256, 144, true},
      {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime", 208, 160, false},
      {"mpeg4.avi", "-c:v mpeg4", 176, 144, false},
      {"sorenson.flv", "-c:v flv", 352, 288, false},
      {"wmv2.wmv", "-c:v wmv2", 320, 176, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = dir / test.name;
    const std::string command = "ffmpeg -nostdin -loglevel quiet -y -f lavfi -i testsrc2=size=" +
                                std::to_string(test.width) + "x" + std::to_string(test.height) +
                                ":rate=10:duration=0.5 -an " + test.codec + " '" + path + "'";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "could not make the clip: " << command;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    thumbtest::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    thumbtest::MemFile file(bytes);
    std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(file.fd());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, test.width);
    EXPECT_EQ(frame->height, test.height);
    EXPECT_EQ(frame->deep, test.deep);
    EXPECT_EQ(EstimateVideoRenderBytes(file.fd()), VideoRenderBytes(*frame));
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
    // Every cut of the file probes without harm, and finds the size or nothing.
    for (size_t cut : {size_t{0}, size_t{7}, size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
      thumbtest::MemFile truncated(thumbtest::Bytes(bytes.begin(), bytes.begin() + cut));
      std::optional<VideoFrameSize> partial = ProbeVideoFrameSize(truncated.fd());
      if (partial) {
        EXPECT_EQ(partial->width, test.width) << cut;
      }
    }
  }
  // The rule at the measured sizes: a 1080p clip counts about 550 MB (ffmpeg held 495 MB); a
  // 3072x3072 one about 2.1 GB (1.95 GB); a 10-bit 4K HEVC one about 2.2 GB (2.06 GB).
  EXPECT_NEAR(VideoRenderBytes({1920, 1080, false}) / 1e6, 548.6, 1);
  EXPECT_NEAR(VideoRenderBytes({3072, 3072, false}) / 1e6, 2139, 1);
  EXPECT_NEAR(VideoRenderBytes({3840, 2160, true}) / 1e6, 2224, 1);
  // Nothing told: the 4K cost at least.
  thumbtest::MemFile garbage(thumbtest::Bytes(64, 0x20));
  EXPECT_FALSE(ProbeVideoFrameSize(garbage.fd()));
  EXPECT_GE(EstimateVideoRenderBytes(garbage.fd()), VideoRenderBytes({3840, 2160, false}));
}

// The container table: each box an MP4 or QuickTime file may begin with leads to the MP4 reader,
// and RIFF is AVI only with its form type.
TEST(VideoCostTest, EachSignatureLeadsToItsReader) {
  testsupport::TempDir dir("video_signature_test");
  const std::string path = dir / "faststart.mp4";
  const std::string command =
      "ffmpeg -nostdin -loglevel quiet -y -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 "
      "-an -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags faststart '" +
      path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  const thumbtest::Bytes clip((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(clip.size(), 8u);
  // Without its ftyp box the file begins with moov, as faststart put it first.
  const size_t ftyp =
      size_t{clip[0]} << 24 | size_t{clip[1]} << 16 | size_t{clip[2]} << 8 | clip[3];
  ASSERT_LT(ftyp, clip.size());
  std::vector<std::pair<std::string, thumbtest::Bytes>> files = {
      {"ftyp", clip}, {"moov", thumbtest::Bytes(clip.begin() + ftyp, clip.end())}};
  for (const std::string type : {"free", "wide", "skip", "mdat"}) {
    // An empty box of that type before the file.
    thumbtest::Bytes led(8 + clip.size(), 0);
    led[3] = 8;
    std::copy(type.begin(), type.end(), led.begin() + 4);
    std::copy(clip.begin(), clip.end(), led.begin() + 8);
    files.emplace_back(type, std::move(led));
  }
  for (const auto& [type, bytes] : files) {
    SCOPED_TRACE(type);
    ASSERT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), type);
    thumbtest::MemFile file(bytes);
    std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(file.fd());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
  }
  // A RIFF file of another form, its "avih" where AVI keeps it, is no video.
  thumbtest::Bytes wave(12 + 12 + 8 + 40, 0);
  const std::string head("RIFF\x40\0\0\0WAVELIST\x40\0\0\0hdrlavih\x38\0\0\0", 32);
  std::copy(head.begin(), head.end(), wave.begin());
  wave[32 + 32] = wave[32 + 36] = 100;  // a stated 100 x 100
  thumbtest::MemFile riff(wave);
  EXPECT_FALSE(ProbeVideoFrameSize(riff.fd()));
  std::copy_n("AVI ", 4, wave.begin() + 8);
  thumbtest::MemFile avi(wave);
  std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(avi.fd());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 100u);
}

}  // namespace
}  // namespace thumbnail
