// SPDX-License-Identifier: GPL-3.0-or-later
// Renders under load: the queue that admits renders against a budget and a number of slots, the
// estimate that each render states from its file's header, and the Thumbnailer's use of both
// (one render per path, a wall-clock limit on ffmpeg, a waiting client that goes away). Videos
// go to a fake ffmpeg alone on a temporary search path that logs each run.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child.h"
#include "gtest/gtest.h"
#include "tests/support/bookkeeper.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/admission/renderBudget.h"
#include "thumbnail/admission/renderCost.h"
#include "thumbnail/admission/renderQueue.h"
#include "thumbnail/admission/singleFlight.h"

namespace thumbnail {
namespace {

using namespace std::chrono_literals;
using testsupport::WriteFile;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A render's Admit on a thread of its own, so that the test can see whether it waits.
class Waiting {
 public:
  Waiting(RenderQueue& queue, uint64_t bytes, std::atomic<bool>* abandoned = nullptr)
      : done_(std::async(std::launch::async, [&queue, bytes, abandoned] {
          RenderQueue::Abandoned check;
          if (abandoned != nullptr) check = [abandoned] { return abandoned->load(); };
          return queue.Admit(bytes, check);
        })) {}

  // False while it still waits after a while; it may be admitted later.
  bool AdmittedSoon(std::chrono::milliseconds patience = 200ms) {
    return done_.wait_for(patience) == std::future_status::ready;
  }
  std::optional<RenderQueue::Ticket> Get() { return done_.get(); }

 private:
  std::future<std::optional<RenderQueue::Ticket>> done_;
};

TEST(RenderQueueTest, BudgetAndSlotsBoundWhatRunsAtOnce) {
  struct Case {
    const char* name;
    RenderLimits limits;
    uint64_t bytes;
    int admittedAtOnce;
  } cases[] = {
      {"memory binds", {100 * kMiB, 8}, 40 * kMiB, 2},
      {"slots bind", {1000 * kMiB, 3}, 40 * kMiB, 3},
      {"exact fit", {120 * kMiB, 8}, 40 * kMiB, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RenderQueue queue(test.limits);
    std::vector<RenderQueue::Ticket> running;
    for (int i = 0; i < test.admittedAtOnce; ++i) running.push_back(*queue.Admit(test.bytes, {}));
    EXPECT_LE(queue.held_bytes(), test.limits.budget_bytes);
    Waiting next(queue, test.bytes);
    EXPECT_FALSE(next.AdmittedSoon());
    running.pop_back();
    ASSERT_TRUE(next.AdmittedSoon(10s));
    EXPECT_EQ(queue.running(), test.admittedAtOnce);
  }
}

TEST(RenderQueueTest, ArrivalOrderWithoutOvertakingAndHugeRendersRunAlone) {
  RenderQueue queue({100 * kMiB, 8});
  std::optional<RenderQueue::Ticket> small = queue.Admit(10 * kMiB, {});
  // Larger than the whole budget: it waits for the running render, then runs alone.
  Waiting huge(queue, 500 * kMiB);
  ASSERT_FALSE(huge.AdmittedSoon());
  // Would fit beside `small`, but arrived after `huge`, so it waits its turn.
  Waiting later(queue, 10 * kMiB);
  EXPECT_FALSE(later.AdmittedSoon());
  small.reset();
  ASSERT_TRUE(huge.AdmittedSoon(10s));
  EXPECT_FALSE(later.AdmittedSoon());
  std::optional<RenderQueue::Ticket> alone = huge.Get();
  EXPECT_EQ(queue.running(), 1);
  alone.reset();
  ASSERT_TRUE(later.AdmittedSoon(10s));
  EXPECT_EQ(queue.held_bytes(), 10 * kMiB);
}

TEST(RenderQueueTest, AnAbandonedWaiterGivesUpItsPlace) {
  RenderQueue queue({100 * kMiB, 8});
  std::optional<RenderQueue::Ticket> full = queue.Admit(100 * kMiB, {});
  std::atomic<bool> gone{false};
  Waiting first(queue, 50 * kMiB, &gone);
  Waiting second(queue, 50 * kMiB);
  ASSERT_FALSE(first.AdmittedSoon());
  gone = true;
  ASSERT_TRUE(first.AdmittedSoon(10s));
  EXPECT_FALSE(first.Get().has_value());
  EXPECT_FALSE(second.AdmittedSoon());
  full.reset();
  ASSERT_TRUE(second.AdmittedSoon(10s));
  EXPECT_TRUE(second.Get().has_value());
  EXPECT_EQ(queue.running(), 0);
  EXPECT_EQ(queue.held_bytes(), 0u);
}

TEST(EstimateRenderBytesTest, FollowsWhatTheDecoderHolds) {
  using thumbtest::MakeGif;
  using thumbtest::MakeJpeg;
  using thumbtest::MakePng;
  thumbtest::JpegRecipe baseline;
  baseline.width = 3000;
  baseline.height = 2000;
  baseline.fill = [](int, uint8_t* row) { std::fill(row, row + 3000 * 3, 128); };
  thumbtest::JpegRecipe progressive = baseline;
  progressive.progressive = true;
  thumbtest::PngRecipe streamed;
  streamed.width = 3000;
  streamed.height = 2000;
  streamed.fill = [](int, uint8_t* row) { std::fill(row, row + 3000 * 3, 128); };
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
      // Rows of the claimed width count; no image of coefficients does.
      {"progressive jpeg past the decoder's limit", ".jpg", claimsHuge, 8 * kMiB, 64 * kMiB},
      {"streamed png", ".png", MakePng(streamed), 0, 8 * kMiB},
      // Two kept rows of 9000 bytes for each of the 100 canvas rows.
      {"interlaced png", ".png", MakePng(interlaced), 200 * 9000, 12 * kMiB},
      {"gif", ".gif", MakeGif(gif), 0, 8 * kMiB},
      {"garbage", ".jpg", thumbtest::Bytes(100, 0x55), 0, 8 * kMiB},
      {"video", ".mkv", thumbtest::Bytes(10, 0), kVideoRenderBytes, UINT64_MAX},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    thumbtest::MemFile file(test.file);
    const uint64_t estimate = EstimateRenderBytes(file.fd(), test.extension, 100, 100);
    EXPECT_GE(estimate, test.atLeast);
    EXPECT_LE(estimate, test.atMost);
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
  }
}

TEST(MeasuredVideoRenderBytesTest, CountsTheLargestChildSeen) {
  const uint64_t before = MeasuredVideoRenderBytes();
  EXPECT_GE(before, kVideoRenderBytes);
  // A child that holds 600 MiB at its peak, as ffmpeg does for a 4K video.
  ASSERT_TRUE(base::RunCapture("python3", {"-c", "x = b'a' * (600 << 20)"}));
  EXPECT_GE(MeasuredVideoRenderBytes(), std::max(before, 600 * kMiB));
  thumbtest::MemFile video(thumbtest::Bytes(10, 0));
  EXPECT_EQ(EstimateRenderBytes(video.fd(), ".mp4", 100, 100), MeasuredVideoRenderBytes());
}

TEST(CgroupMemoryLimitTest, TightestLimitFromTheGroupUpwards) {
  testsupport::TempDir root("admission_test_cgroup");
  auto limit = [&](const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root / file).parent_path());
    WriteFile(root / file, text);
  };
  limit("services/web/memory.max", "max\n");
  limit("services/memory.max", "2147483648\n");
  limit("memory/box/memory.limit_in_bytes", "1073741824\n");
  limit("memory/free/memory.limit_in_bytes", "9223372036854771712\n");
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0::/services/web\n", uint64_t{2} << 30},
      {"0::/\n", std::nullopt},
      {"4:memory:/box\n0::/services/web\n", uint64_t{1} << 30},
      {"4:cpu,memory:/box\n", uint64_t{1} << 30},
      {"4:memory:/free\n", std::nullopt},
      {"4:memory:/missing\n2:cpu:/box\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(CgroupMemoryLimit(text, root.path()), expected) << text;
  }
}

class ThumbnailerUnderLoadTest : public testing::Test {
 protected:
  // The fake ffmpeg: reports its input when it starts and again when it ends, so that the
  // bookkeeper's lines show how many copies ran at once. Inputs named *slow* take half a
  // second, *hang* never end, *fail* exit 1.
  void SetUp() override {
    WriteFile(bin_ / "ffmpeg",
              "#!/bin/bash\n"
              "PATH=/usr/bin:/bin\n" +
                  book_.Report("\"start $7\"") +
                  "case \"$7\" in *slow*|*fail*) sleep 0.5;; *hang*) exec sleep 1000;; esac\n" +
                  book_.Report("\"end $7\"") +
                  "case \"$7\" in *fail*) exit 1;; esac\n"
                  "printf 'frame of %s' \"$7\"\n");
    std::filesystem::permissions(bin_ / "ffmpeg", std::filesystem::perms::owner_all);
    if (const char* old = getenv("PATH")) saved_path_ = old;
    setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

  std::string Video(const std::string& name) {
    WriteFile(dir_ / name, "v");
    return dir_ / name;
  }
  // "runs": the inputs of the copies started, in order; "peaks": for each copy that ended, how
  // many were running then, itself included. Since the last ForgetPeaks.
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> runs;
    std::vector<std::string> peaks;
    int running = 0;
    const std::vector<std::string>& lines = book_.Lines();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].starts_with("start ")) {
        runs.push_back(lines[i].substr(6));
        running++;
      } else if (lines[i].starts_with("end ")) {
        if (i >= peaks_from_) peaks.push_back(std::to_string(running));
        running--;
      }
    }
    return name == "runs" ? runs : peaks;
  }
  void ForgetPeaks() { peaks_from_ = book_.Lines().size(); }
  int MostAtOnce() {
    int most = 0;
    for (const std::string& line : Lines("peaks")) most = std::max(most, std::stoi(line));
    return most;
  }

  static std::shared_ptr<Thumbnailer> Limited(RenderLimits renders,
                                              std::chrono::milliseconds wallClock = 60s) {
    return NewThumbnailerLimited(100, 100, 100, OutputPngCrush, AspectPadded, ScaleBlend4,
                                 {renders, wallClock});
  }

  // Runs RenderFile for every path at once and returns the results in the same order.
  static std::vector<base::Result<SharedBytes>> Burst(Thumbnailer& thumbnailer,
                                                      const std::vector<std::string>& paths) {
    std::vector<std::future<base::Result<SharedBytes>>> pending;
    for (const std::string& path : paths) {
      pending.push_back(std::async(std::launch::async,
                                   [&thumbnailer, path] { return thumbnailer.RenderFile(path); }));
    }
    std::vector<base::Result<SharedBytes>> results;
    for (auto& result : pending) results.push_back(result.get());
    return results;
  }

  testsupport::TempDir dir_{"admission_test"};
  testsupport::TempDir bin_{"admission_test_bin"};
  testsupport::Bookkeeper book_;
  size_t peaks_from_ = 0;
  std::optional<std::string> saved_path_;
};

TEST_F(ThumbnailerUnderLoadTest, ConcurrentMissesOfOnePathShareOneRender) {
  auto thumbnailer = Limited({64 * kVideoRenderBytes, 8});
  const std::string slow = Video("slow.mp4");
  auto results = Burst(*thumbnailer, std::vector<std::string>(16, slow));
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, results[0].value());  // the very same bytes
  }
  EXPECT_EQ(Lines("runs").size(), 1u);
  EXPECT_EQ(thumbnailer->renders_started(), 1u);

  // An error is shared as well, and not cached: the next call renders again.
  const std::string fail = Video("fail.mp4");
  for (const auto& result : Burst(*thumbnailer, std::vector<std::string>(8, fail))) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "exit status 1");
  }
  EXPECT_EQ(Lines("runs").size(), 2u);
  EXPECT_FALSE(thumbnailer->RenderFile(fail));
  EXPECT_EQ(Lines("runs").size(), 3u);
}

TEST_F(ThumbnailerUnderLoadTest, VideoBurstRunsNoMoreFfmpegsThanAdmitted) {
  struct Case {
    const char* name;
    RenderLimits limits;
    int mostAtOnce;
  } cases[] = {
      // Room for two and a half of what a video counts (more after a large child was seen).
      {"by memory", {MeasuredVideoRenderBytes() * 5 / 2, 8}, 2},
      {"by slots", {64 * kVideoRenderBytes, 3}, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ForgetPeaks();
    auto thumbnailer = Limited(test.limits);
    std::vector<std::string> paths;
    for (int i = 0; i < 7; ++i)
      paths.push_back(Video(std::string(test.name) + " slow" + std::to_string(i) + ".mp4"));
    for (const auto& result : Burst(*thumbnailer, paths)) {
      ASSERT_TRUE(result) << result.error().message();
    }
    EXPECT_EQ(Lines("peaks").size(), paths.size());
    EXPECT_EQ(MostAtOnce(), test.mostAtOnce);
  }
}

TEST_F(ThumbnailerUnderLoadTest, HangingFfmpegIsKilledByTheClockAndGivesItsSlotBack) {
  auto thumbnailer = Limited({64 * kVideoRenderBytes, 1}, 300ms);
  auto hung = thumbnailer->RenderFile(Video("hang.mp4"));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "signal: killed");
  // One slot only: the next render gets it back.
  auto next = thumbnailer->RenderFile(Video("next.mp4"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(std::string((*next)->begin(), (*next)->end()), "frame of " + (dir_ / "next.mp4"));
}

TEST_F(ThumbnailerUnderLoadTest, AClientThatGoesAwayWhileQueuedLeavesNoRenderBehind) {
  auto thumbnailer = Limited({64 * kVideoRenderBytes, 1});
  const std::string holder = Video("slow-holder.mp4");
  const std::string queued = Video("queued.mp4");
  auto first = std::async(std::launch::async, [&] { return thumbnailer->RenderFile(holder); });
  while (Lines("runs").empty()) std::this_thread::sleep_for(10ms);
  std::atomic<bool> gone{false};
  auto waiting = std::async(std::launch::async, [&] {
    return thumbnailer->RenderFile(queued, [&gone] { return gone.load(); });
  });
  std::this_thread::sleep_for(100ms);
  gone = true;
  auto abandoned = waiting.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), ErrRenderAbandoned);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(Lines("runs"), std::vector<std::string>{holder});
  // Nothing was cached for it: a caller that stays renders it.
  ASSERT_TRUE(thumbnailer->RenderFile(queued));
  EXPECT_EQ(Lines("runs"), (std::vector<std::string>{holder, queued}));
}

}  // namespace
}  // namespace thumbnail
