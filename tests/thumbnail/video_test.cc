// SPDX-License-Identifier: GPL-3.0-or-later
// RenderScaledFfmpeg against the real ffmpeg on a clip the test makes, and against fake ffmpeg
// scripts on a temporary search path that show what the engine starts and how it reads failures.
#include "thumbnail/video/video.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/file.h"
#include "gtest/gtest.h"
#include "tests/support/png.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/render_testutil.h"
#include "thumbnail/Thumbnailer.h"

namespace thumbnail {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadPngSize;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// An executable "ffmpeg" shell script in its own directory, alone on the search path.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& body) {
    std::string script = dir_ / "ffmpeg";
    // The script's own commands come from the system's directories.
    WriteFile(script, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    chmod(script.c_str(), 0755);
    path_.emplace("PATH", dir_.path());
  }
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// ffmpeg may write no file, so a fake shows that it ran with "kill -USR1 $PPID" instead; this
// counts those signals while it lives.
class RunSignals {
 public:
  RunSignals() {
    count_ = 0;
    struct sigaction counting{};
    counting.sa_handler = [](int) { count_++; };
    sigaction(SIGUSR1, &counting, &saved_);
  }
  ~RunSignals() { sigaction(SIGUSR1, &saved_, nullptr); }
  // The runs signalled so far, after a moment for a signal on its way.
  int count() const {
    for (int i = 0; i < 100 && count_ == 0; i++) usleep(10'000);
    return count_;
  }

 private:
  static inline std::atomic<int> count_{0};
  struct sigaction saved_{};
};

std::string Text(const SharedBytes& bytes) { return std::string(bytes->begin(), bytes->end()); }

// One 640 by 360 clip of one second for every test that runs the real ffmpeg.
class RealFfmpegTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    clip_ = *dir_ / "clip.mp4";
    std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=size=640x360:rate=10 -t 1 '" +
                          clip_ + "' </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
  static std::string clip_;
};

TempDir* RealFfmpegTest::dir_ = nullptr;
std::string RealFfmpegTest::clip_;

TEST_F(RealFfmpegTest, SquareBoxGivesPngFullWidthWithoutMargins) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  auto png = RenderScaledFfmpeg(thumbnailer->render_spec(), clip_);
  ASSERT_TRUE(png) << png.error().message();
  auto size = ReadPngSize(**png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 100u);
  EXPECT_NEAR(size->height, 56, 1);

  // The dispatch reaches the same renderer for a video name.
  auto dispatched = thumbnailer->RenderFile_NoCache(clip_);
  ASSERT_TRUE(dispatched) << dispatched.error().message();
  EXPECT_EQ(ReadPngSize(**dispatched)->width, 100u);
}

TEST_F(RealFfmpegTest, FrameFitsTheBoxWithItsProportions) {
  // The 640 by 360 clip: the side that limits it fills the box, the other follows.
  struct Case {
    int64_t width, height;
    uint32_t outW, outH;
  } cases[] = {{320, 180, 320, 180}, {160, 90, 160, 90}, {90, 160, 90, 51}, {400, 100, 178, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto png = RenderScaledFfmpeg(NewThumbnailer(c.width, c.height, 1)->render_spec(), clip_);
    ASSERT_TRUE(png) << png.error().message();
    auto size = ReadPngSize(**png);
    ASSERT_TRUE(size);
    EXPECT_NEAR(size->width, c.outW, 1);
    EXPECT_NEAR(size->height, c.outH, 1);
  }
  auto png = RenderScaledFfmpeg(NewThumbnailer(320, 180, 1)->render_spec(), clip_);
  ASSERT_TRUE(png);
  EXPECT_EQ(ReadPngSize(**png)->width, 320u);
}

TEST_F(RealFfmpegTest, JpegOutputIsOneJpegPicture) {
  auto jpeg = RenderScaledFfmpeg(
      NewThumbnailerEx(100, 100, 1, OutputJpeg, AspectPadded, ScaleBlend4)->render_spec(), clip_);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  const Bytes& bytes = **jpeg;
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[1], 0xd8);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xff);
  EXPECT_EQ(bytes[bytes.size() - 1], 0xd9);
}

TEST_F(RealFfmpegTest, NoVideoInsideFailsWithExitStatus) {
  std::string fake = *dir_ / "fake.mp4";
  WriteFile(fake, "this is not a video\n");
  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), fake);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("exit status ")) << result.error().message();
}

TEST_F(RealFfmpegTest, APlaylistReadsNothingBeyondTheVideo) {
  // A text file with a video's name, holding a playlist that names a video elsewhere.
  TempDir base;
  const std::string leak = base / "leak.mp4";
  WriteFile(leak,
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + clip_ + "\n#EXT-X-ENDLIST\n");
  if (!base::ConfinementAvailable()) GTEST_SKIP() << base::ConfinementAvailable().error().message();
  // Unconfined, ffmpeg follows the playlist to the clip: the fault this guards against.
  auto args = [](const std::string& path) {
    return std::vector<std::string>{"-loglevel", "0",  "-an",        "-i",   path,  "-frames:v",
                                    "1",         "-f", "image2pipe", "-c:v", "png", "-"};
  };
  auto followed = base::RunCapture("ffmpeg", args(leak));
  // Newer ffmpeg releases take a playlist only from a file named as one; with those there is no
  // fault to show here (the confinement itself is tested with the child processes).
  if (!followed)
    GTEST_SKIP() << "this ffmpeg reads no playlist named .mp4: " << followed.error().message();
  const Bytes picture(followed->begin(), followed->end());
  ASSERT_TRUE(ReadPngSize(picture));

  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), leak);
  ASSERT_FALSE(result) << (*result)->size() << " bytes of the clip beyond the playlist";
  EXPECT_TRUE(result.error().message().starts_with("exit status ")) << result.error().message();
}

TEST(FfmpegCommandTest, ArgumentVectorIsExact) {
  FakeFfmpeg ffmpeg(R"(printf '%s\0' "$@")");
  auto expected = [](const std::string& expression, const std::string& codec) {
    std::vector<std::string> args = {
        "-loglevel", "0",         "-timelimit", "10", "-an",        "-i",   "/videos/a.mp4", "-vf",
        expression,  "-frames:v", "1",          "-f", "image2pipe", "-c:v", codec,           "-"};
    std::string joined;
    for (const std::string& arg : args) joined += arg + '\0';
    return joined;
  };

  auto png = RenderScaledFfmpeg(NewThumbnailer(160, 90, 1)->render_spec(), "/videos/a.mp4");
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(Text(*png),
            expected("thumbnail,scale='if(gt(a,160/90),160,-1)':'if(gt(a,160/90),-1,90)'", "png"));

  auto jpeg = RenderScaledFfmpeg(NewThumbnailerEx(100, 100, 1, OutputJpeg, 0, 0)->render_spec(),
                                 "/videos/a.mp4");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(
      Text(*jpeg),
      expected("thumbnail,scale='if(gt(a,100/100),100,-1)':'if(gt(a,100/100),-1,100)'", "mjpeg"));
}

TEST(FfmpegCommandTest, LargeBoxIsPrintedInFull) {
  FakeFfmpeg ffmpeg(R"(printf '%s' "$9")");
  auto result = RenderScaledFfmpeg(NewThumbnailer(5000000000, 3, 1)->render_spec(), "a.mp4");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Text(*result),
            "thumbnail,scale='if(gt(a,5000000000/3),5000000000,-1)':'if(gt(a,5000000000/3),-1,3)'");
}

TEST(FfmpegCommandTest, FileNameReachesFfmpegAsOneArgument) {
  FakeFfmpeg ffmpeg(R"([ $# -eq 16 ] || exit 9; printf '%s' "$7")");
  for (const std::string name : {"/v/my holiday.mp4", "/v/it's \"quoted\" $(id) `x` ;&|.mp4",
                                 "-rel ative.mkv", "/v/tab\there\nline.avi"}) {
    auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), name);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(Text(*result), name);
  }
}

TEST(FfmpegCommandTest, InvalidOutputFormatStartsNothing) {
  RunSignals runs;
  FakeFfmpeg ffmpeg("kill -USR1 $PPID");
  for (OutputFormat ofmt : {0, 1, 4, 255}) {
    auto result = RenderScaledFfmpeg(
        NewThumbnailerEx(100, 100, 1, ofmt, AspectPadded, ScaleBlend4)->render_spec(), "/v/a.mp4");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error() == ErrInvalidFormat) << result.error().message();
    EXPECT_EQ(result.error().message(), "Invalid format parameter");
  }
  EXPECT_EQ(runs.count(), 0);
  // The script does record a run when it is started.
  ASSERT_TRUE(RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), "/v/a.mp4"));
  EXPECT_EQ(runs.count(), 1);
}

TEST(FfmpegCommandTest, NegativeBoxStartsNothing) {
  RunSignals runs;
  FakeFfmpeg ffmpeg("kill -USR1 $PPID");
  struct Case {
    int64_t width, height;
    const char* message;
  } cases[] = {{-5, 100, "Invalid thumbnail size -5x100"},
               {100, -1, "Invalid thumbnail size 100x-1"},
               {-1, -1, "Invalid thumbnail size -1x-1"}};
  for (const Case& c : cases) {
    auto result =
        RenderScaledFfmpeg(NewThumbnailer(c.width, c.height, 1)->render_spec(), "/v/a.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(runs.count(), 0);
  // A zero side is ffmpeg's to interpret.
  EXPECT_TRUE(RenderScaledFfmpeg(NewThumbnailer(0, 100, 1)->render_spec(), "/v/a.mp4"));
  EXPECT_EQ(runs.count(), 1);
}

TEST(FfmpegCommandTest, MissingFfmpegIsTheStartError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), "/v/a.mp4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exec: \"ffmpeg\": executable file not found in $PATH");
}

TEST(FfmpegCommandTest, FailuresOfTheChildAreItsStatusOrSignal) {
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"printf 'partial picture'; exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"printf 'partial'; kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    FakeFfmpeg ffmpeg(c.script);
    auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), "/v/a.mp4");
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().message(), c.message) << c.script;
  }
}

TEST(FfmpegCommandTest, OutputBeyondAnyFrameOfTheBoxKillsTheChild) {
  // Without a cap the script would end by itself with status 3 after five million bytes.
  FakeFfmpeg ffmpeg("yes | head -c 5000000; exit 3");
  struct Case {
    int64_t width, height;
    const char* message;
  } cases[] = {
      {100, 100, "signal: killed"}, {0, 0, "signal: killed"}, {1000, 1000, "exit status 3"}};
  for (const Case& c : cases) {
    auto result =
        RenderScaledFfmpeg(NewThumbnailer(c.width, c.height, 1)->render_spec(), "/v/a.mp4");
    ASSERT_FALSE(result) << c.width << "x" << c.height;
    EXPECT_EQ(result.error().message(), c.message) << c.width << "x" << c.height;
  }
}

TEST(FfmpegCommandTest, EmptyOutputIsAnEmptyThumbnail) {
  FakeFfmpeg ffmpeg("exit 0");
  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), "/v/a.mp4");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE((*result)->empty());
}

TEST(FfmpegCommandTest, OutputIsReturnedByteForByte) {
  // More than a pipe holds at once, with every byte value.
  std::string expected;
  for (int i = 0; i < 300000; ++i) expected.push_back(static_cast<char>(i * 7 % 256));
  TempDir dir;
  WriteFile(dir / "payload.mp4", expected);
  // The input is the one file ffmpeg may read.
  FakeFfmpeg ffmpeg(R"(cat "$7")");
  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), dir / "payload.mp4");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(Text(*result) == expected);
}

// A 320x240 clip, made before a fake ffmpeg takes the search path: what it states is small.
std::string SmallClip(const TempDir& dir) {
  const std::string clip = dir / "small.mp4";
  const std::string command =
      "ffmpeg -nostdin -loglevel quiet -y -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.3 "
      "-an -c:v libx264 -preset ultrafast '" +
      clip + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return clip;
}

// What a render's ffmpeg may hold is what its video states, and a little more: a child that
// grows past that is stopped with its group, and the render says why.
TEST(FfmpegMemoryTest, AChildThatOutgrowsWhatItsVideoStatesIsStopped) {
  TempDir dir;
  const std::string clip = SmallClip(dir);
  struct Case {
    const char* name;
    const char* script;
    const char* expected;  // the error, or null for the output
  } cases[] = {
      {"outgrows it", "exec python3 -c 'import time; b = bytearray(400 << 20); time.sleep(60)'",
       "ffmpeg needed more memory than its video states"},
      {"stays within it", "python3 -c 'b = bytearray(16 << 20)'; printf frame", nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeFfmpeg ffmpeg(test.script);
    // Through the engine, which admits the render at the clip's stated cost.
    auto result = thumbtest::RenderAndWait(*NewThumbnailer(100, 100, 1), clip);
    if (test.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), test.expected);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(Text(*result), "frame");
    }
  }
}

// A video renamed over while ffmpeg starts: confined to the file that was opened, ffmpeg cannot
// read the new one, and the render says what happened instead of ffmpeg's exit status.
TEST(FfmpegReplacedFileTest, AFileRenamedOverWhileItRendersFailsSayingSo) {
  TempDir dir;
  const std::string path = dir / "clip.mp4";
  WriteFile(path, "the old file");
  WriteFile(dir / "new.mp4", "the new file");
  FakeFfmpeg ffmpeg(R"(sleep 0.5; cat "$7")");
  base::ChildWatch watch;
  base::File opened = *base::File::OpenRead(path);
  std::thread renamer([&] {
    while (!watch.ResidentBytes()) usleep(5'000);
    std::filesystem::rename(dir / "new.mp4", path);
  });
  auto result = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), path,
                                   FfmpegChild{&watch, std::nullopt, opened.fd()});
  renamer.join();
  if (!base::ConfinementAvailable()) {
    // Unconfined, ffmpeg reads whatever the path names when it opens it.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(Text(*result), "the new file");
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "File replaced while its thumbnail was made for '" + path + "'");
  // The next render reads the new file.
  auto again = RenderScaledFfmpeg(NewThumbnailer(100, 100, 1)->render_spec(), path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Text(*again), "the new file");
}

}  // namespace
}  // namespace thumbnail
