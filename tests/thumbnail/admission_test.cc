// SPDX-License-Identifier: GPL-3.0-or-later
// Renders under load: the queue that admits renders against a budget and a number of slots, the
// estimate that each render states from its file's header, and the Thumbnailer's use of both
// (one render per path, a wall-clock limit on ffmpeg, a waiting client that goes away). Videos
// go to a fake ffmpeg alone on a temporary search path that logs each run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/child.h"
#include "gtest/gtest.h"
#include "tests/support/bookkeeper.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/image_testutil.h"
#include "tests/thumbnail/render_testutil.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/admission/renderBudget.h"
#include "thumbnail/admission/renderQueue.h"
#include "thumbnail/admission/singleFlight.h"
#include "thumbnail/image/pictureCost.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/video/container.h"
#include "thumbnail/video/videoCost.h"

namespace thumbnail {
namespace {

using thumbtest::RenderAndWait;

using namespace std::chrono_literals;
using testsupport::WriteFile;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// What a video whose container states no frame size counts.
uint64_t UnknownVideoBytes() {
  thumbtest::MemFile unknown(thumbtest::Bytes(10, 0));
  return EstimateVideoRenderBytes(unknown.fd());
}

// A job in the queue whose run holds until Release (or the end of the test).
class HeldJob {
 public:
  HeldJob(RenderQueue& queue, uint64_t bytes, RenderQueue::Kind kind = RenderQueue::Kind::kStill,
          std::function<std::optional<uint64_t>()> resident = {})
      : state_(std::make_shared<State>()), started_(state_->started.get_future()) {
    auto state = state_;
    place_ =
        queue.Submit({bytes, kind,
                      [state] {
                        state->started.set_value();
                        state->released.get_future().wait();
                      },
                      [state](const base::Error&) { state->dropped = true; }, std::move(resident)});
  }
  HeldJob(const HeldJob&) = delete;
  ~HeldJob() { Release(); }

  // False while it still waits after a while; it may be admitted later.
  bool AdmittedSoon(std::chrono::milliseconds patience = 200ms) {
    return started_.wait_for(patience) == std::future_status::ready;
  }
  void Release() {
    if (!released_) state_->released.set_value();
    released_ = true;
  }
  RenderQueue::Place place() const { return place_; }
  bool dropped() const { return state_->dropped; }

 private:
  struct State {
    std::promise<void> started, released;
    std::atomic<bool> dropped{false};
  };
  std::shared_ptr<State> state_;
  std::future<void> started_;
  RenderQueue::Place place_ = 0;
  bool released_ = false;
};

TEST(RenderQueueTest, BudgetAndSlotsBoundWhatRunsAtOnce) {
  struct Case {
    const char* name;
    RenderLimits limits;
    uint64_t bytes;
    RenderQueue::Kind kind;
    int admittedAtOnce;
  } cases[] = {
      {"memory binds", {100 * kMiB, 8}, 40 * kMiB, RenderQueue::Kind::kStill, 2},
      {"slots bind", {1000 * kMiB, 3}, 40 * kMiB, RenderQueue::Kind::kStill, 3},
      {"exact fit", {120 * kMiB, 8}, 40 * kMiB, RenderQueue::Kind::kStill, 3},
      // Half of the slots stays with still pictures.
      {"video slots", {1000 * kMiB, 8}, 40 * kMiB, RenderQueue::Kind::kVideo, 4},
      {"video slots, rounded up", {1000 * kMiB, 7}, 40 * kMiB, RenderQueue::Kind::kVideo, 4},
      {"one slot serves videos too", {1000 * kMiB, 1}, 40 * kMiB, RenderQueue::Kind::kVideo, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RenderQueue queue(test.limits);
    std::vector<std::unique_ptr<HeldJob>> running;
    for (int i = 0; i < test.admittedAtOnce; ++i) {
      running.push_back(std::make_unique<HeldJob>(queue, test.bytes, test.kind));
      ASSERT_TRUE(running.back()->AdmittedSoon(10s));
    }
    EXPECT_LE(queue.held_bytes(), test.limits.budget_bytes);
    HeldJob next(queue, test.bytes, test.kind);
    EXPECT_FALSE(next.AdmittedSoon());
    running.pop_back();
    ASSERT_TRUE(next.AdmittedSoon(10s));
    EXPECT_EQ(queue.running(), test.admittedAtOnce);
    EXPECT_LE(queue.threads(), static_cast<size_t>(test.limits.slots));
  }
}

TEST(RenderQueueTest, SmallRendersPassALargeOneThatWaitsButCannotStarveIt) {
  RenderQueue queue({100 * kMiB, 8});
  auto small = std::make_unique<HeldJob>(queue, 10 * kMiB);
  ASSERT_TRUE(small->AdmittedSoon(10s));
  // Larger than the whole budget: it waits for the running render, then runs alone.
  HeldJob huge(queue, 500 * kMiB);
  ASSERT_FALSE(huge.AdmittedSoon());
  // Fits beside `small`: it goes past the huge one.
  auto later = std::make_unique<HeldJob>(queue, 10 * kMiB);
  EXPECT_TRUE(later->AdmittedSoon(10s));
  // A still picture is not held up by a video that waits for room, either.
  std::vector<std::unique_ptr<HeldJob>> passing;
  for (int i = 1; i < RenderQueue::kMaxPasses; ++i) {
    passing.push_back(std::make_unique<HeldJob>(queue, kMiB));
    ASSERT_TRUE(passing.back()->AdmittedSoon(10s)) << i;
    passing.back()->Release();
  }
  // Passed as often as it may be: from now on nothing goes past it.
  HeldJob blocked(queue, kMiB);
  EXPECT_FALSE(blocked.AdmittedSoon());
  small.reset();
  later.reset();
  passing.clear();
  ASSERT_TRUE(huge.AdmittedSoon(10s));
  EXPECT_FALSE(blocked.AdmittedSoon());
  EXPECT_EQ(queue.running(), 1);
  huge.Release();
  ASSERT_TRUE(blocked.AdmittedSoon(10s));
}

TEST(RenderQueueTest, StillPicturesNeverWaitForAVideoSlot) {
  RenderQueue queue({1000 * kMiB, 4});
  std::vector<std::unique_ptr<HeldJob>> videos;
  for (int i = 0; i < queue.video_slots() + 1; ++i) {
    videos.push_back(std::make_unique<HeldJob>(queue, 10 * kMiB, RenderQueue::Kind::kVideo));
  }
  ASSERT_TRUE(videos[queue.video_slots() - 1]->AdmittedSoon(10s));
  EXPECT_FALSE(videos.back()->AdmittedSoon());
  // Far more stills than a render that waits for room may be passed by.
  for (int i = 0; i < 2 * RenderQueue::kMaxPasses; ++i) {
    HeldJob still(queue, kMiB);
    ASSERT_TRUE(still.AdmittedSoon(10s)) << i;
  }
  videos.front()->Release();
  EXPECT_TRUE(videos.back()->AdmittedSoon(10s));
}

TEST(RenderQueueTest, AWithdrawnJobGivesUpItsPlace) {
  {
    RenderQueue queue({100 * kMiB, 8});
    HeldJob full(queue, 100 * kMiB);
    ASSERT_TRUE(full.AdmittedSoon(10s));
    HeldJob first(queue, 50 * kMiB);
    HeldJob second(queue, 60 * kMiB);
    ASSERT_FALSE(first.AdmittedSoon());
    EXPECT_TRUE(queue.Withdraw(first.place()));
    EXPECT_FALSE(queue.Withdraw(first.place()));
    EXPECT_FALSE(queue.Withdraw(full.place()));  // running: too late
    EXPECT_FALSE(second.AdmittedSoon());
    full.Release();
    ASSERT_TRUE(second.AdmittedSoon(10s));
    EXPECT_FALSE(first.AdmittedSoon(50ms));
    EXPECT_FALSE(first.dropped());
    EXPECT_EQ(queue.held_bytes(), 60 * kMiB);
  }
}

TEST(RenderQueueTest, LeavesTheMachinesReserveAvailableUnlessAlone) {
  std::atomic<uint64_t> available{300 * kMiB};
  RenderLimits limits{1000 * kMiB, 8};
  limits.available_memory = [&available] { return std::optional<uint64_t>(available.load()); };
  limits.memory_reserve = 100 * kMiB;
  RenderQueue queue(limits);
  HeldJob alone(queue, 250 * kMiB);  // alone: admitted whatever the machine has
  ASSERT_TRUE(alone.AdmittedSoon(10s));
  HeldJob fits(queue, 200 * kMiB);
  EXPECT_TRUE(fits.AdmittedSoon(10s));
  available = 250 * kMiB;
  HeldJob too_much(queue, 200 * kMiB);
  EXPECT_FALSE(too_much.AdmittedSoon());
  available = 400 * kMiB;
  fits.Release();
  EXPECT_TRUE(too_much.AdmittedSoon(10s));
}

TEST(RenderQueueTest, RunningChildrenKeepRoomForWhatTheyHaveStillToGrow) {
  // A machine of 1000 MiB that only the children use: what they hold is missing from it.
  std::atomic<uint64_t> a_holds{0}, b_holds{0};
  std::atomic<bool> a_started{false};
  RenderLimits limits{10000 * kMiB, 8};
  limits.available_memory = [&] {
    return std::optional<uint64_t>(1000 * kMiB - a_holds.load() - b_holds.load());
  };
  limits.memory_reserve = 100 * kMiB;
  RenderQueue queue(limits);
  const auto video = RenderQueue::Kind::kVideo;
  // Its child not started yet: it will take all of its 400.
  HeldJob a(queue, 400 * kMiB, video, [&]() -> std::optional<uint64_t> {
    if (!a_started) return std::nullopt;
    return a_holds.load();
  });
  ASSERT_TRUE(a.AdmittedSoon(10s));
  // 1000 - 400 to come for a leaves 500 beside the reserve.
  HeldJob b(queue, 400 * kMiB, video, [&] { return std::optional<uint64_t>(b_holds.load()); });
  ASSERT_TRUE(b.AdmittedSoon(10s));
  // 1000 - 400 - 400 to come leaves 100: the machine looks nearly empty, but is not.
  HeldJob c(queue, 200 * kMiB, video, [] { return std::optional<uint64_t>(0); });
  EXPECT_FALSE(c.AdmittedSoon());
  // Grown to 300 each: 400 available, 100 each still to come, so 100 beside the reserve.
  a_started = true;
  a_holds = 300 * kMiB;
  b_holds = 300 * kMiB;
  HeldJob small(queue, 50 * kMiB);
  EXPECT_TRUE(small.AdmittedSoon(10s));
  EXPECT_FALSE(c.AdmittedSoon());
  // a ends and its memory comes back: 700 available, 100 to come for b.
  a_holds = 0;
  a.Release();
  EXPECT_TRUE(c.AdmittedSoon(10s));
}

TEST(StillRenderBytesTest, FollowsWhatTheDecoderHolds) {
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
  // A video whose container states no frame size counts at least that.
  thumbtest::MemFile video(thumbtest::Bytes(10, 0));
  EXPECT_EQ(EstimateVideoRenderBytes(video.fd()),
            std::max(VideoRenderBytes({1920, 1080, false}), MeasuredVideoRenderBytes()));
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

  // Renders every path at once and returns the results in the same order.
  static std::vector<base::Result<SharedBytes>> Burst(Thumbnailer& thumbnailer,
                                                      const std::vector<std::string>& paths) {
    std::vector<std::future<base::Result<SharedBytes>>> pending;
    for (const std::string& path : paths) {
      pending.push_back(std::async(
          std::launch::async, [&thumbnailer, path] { return RenderAndWait(thumbnailer, path); }));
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
  EXPECT_FALSE(RenderAndWait(*thumbnailer, fail));
  EXPECT_EQ(Lines("runs").size(), 3u);
}

TEST_F(ThumbnailerUnderLoadTest, VideoBurstRunsNoMoreFfmpegsThanAdmitted) {
  struct Case {
    const char* name;
    RenderLimits limits;
    int mostAtOnce;
  } cases[] = {
      // Room for two and a half of what a video counts (more after a large child was seen).
      {"by memory", {UnknownVideoBytes() * 5 / 2, 8}, 2},
      // Half of six slots may hold videos.
      {"by slots", {64 * UnknownVideoBytes(), 6}, 3},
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
  auto hung = RenderAndWait(*thumbnailer, Video("hang.mp4"));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "signal: killed");
  // One slot only: the next render gets it back.
  auto next = RenderAndWait(*thumbnailer, Video("next.mp4"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(std::string((*next)->begin(), (*next)->end()), "frame of " + (dir_ / "next.mp4"));
}

TEST_F(ThumbnailerUnderLoadTest, AClientThatGoesAwayWhileQueuedLeavesNoRenderBehind) {
  auto thumbnailer = Limited({64 * kVideoRenderBytes, 1});
  const std::string holder = Video("slow-holder.mp4");
  const std::string queued = Video("queued.mp4");
  auto first = std::async(std::launch::async, [&] { return RenderAndWait(*thumbnailer, holder); });
  while (Lines("runs").empty()) std::this_thread::sleep_for(10ms);
  thumbtest::AskedRender waiting(*thumbnailer, queued);
  std::this_thread::sleep_for(100ms);
  waiting.Cancel();
  auto abandoned = waiting.Wait();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), ErrRenderAbandoned);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(Lines("runs"), std::vector<std::string>{holder});
  // Nothing was cached for it: a caller that stays renders it.
  ASSERT_TRUE(RenderAndWait(*thumbnailer, queued));
  EXPECT_EQ(Lines("runs"), (std::vector<std::string>{holder, queued}));
}

TEST_F(ThumbnailerUnderLoadTest, AClientThatGoesAwayWhileItsVideoRendersStopsTheChild) {
  // One slot and a clock far longer than the test: only the stop frees the slot in time.
  auto thumbnailer = Limited({64 * kVideoRenderBytes, 1}, 600s);
  const std::string hung = Video("hang-forever.mp4");
  thumbtest::AskedRender waiting(*thumbnailer, hung);
  while (Lines("runs").empty()) std::this_thread::sleep_for(10ms);
  waiting.Cancel();
  auto abandoned = waiting.Wait();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), ErrRenderAbandoned);
  const auto asked = std::chrono::steady_clock::now();
  auto next = RenderAndWait(*thumbnailer, Video("next.mp4"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_EQ(std::string((*next)->begin(), (*next)->end()), "frame of " + (dir_ / "next.mp4"));
}

}  // namespace
}  // namespace thumbnail

namespace thumbnail {
namespace {

using thumbtest::RenderAndWait;

size_t Count(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

// Still pictures whose renders the test holds or breaks through the render start hook: a path
// holding "hold" waits for the release, one holding "throw" throws what `thrown` says, once.
class HeldRendersTest : public testing::Test {
 protected:
  std::shared_ptr<Thumbnailer> Make(RenderLimits limits) {
    auto thumbnailer = NewThumbnailerLimited(100, 100, 4000, OutputPngCrush, AspectPadded,
                                             ScaleBlend4, {limits, 60s});
    thumbnailer->SetRenderStartHookForTesting([this](const std::string& path) {
      started_.fetch_add(1);
      if (path.find("hold") != std::string::npos) released_.wait();
      if (path.find("throw") != std::string::npos && throws_left_.fetch_sub(1) > 0) thrown_();
    });
    return thumbnailer;
  }
  std::string Picture(const std::string& name) {
    if (!std::filesystem::exists(dir_ / name)) {
      WriteFile(dir_ / name,
                std::string(reinterpret_cast<const char*>(jpeg_.data()), jpeg_.size()));
    }
    return dir_ / name;
  }
  void Release() { release_.set_value(); }
  void WaitForStarts(int count) {
    while (started_.load() < count) std::this_thread::sleep_for(5ms);
  }

  testsupport::TempDir dir_{"held_renders_test"};
  thumbtest::Bytes jpeg_ = [] {
    thumbtest::JpegRecipe recipe;
    recipe.width = recipe.height = 64;
    recipe.fill = [](int, uint8_t* row) { std::fill(row, row + 64 * 3, 90); };
    return thumbtest::MakeJpeg(recipe);
  }();
  std::atomic<int> started_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> throws_left_{0};
  std::function<void()> thrown_;
};

TEST_F(HeldRendersTest, AnExceptionInARenderIsItsErrorAndLeavesNothingHeld) {
  struct Case {
    const char* name;
    std::function<void()> thrown;
    std::string message;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"other exception", [] { throw std::runtime_error("broken\nsecond line"); }, "broken"},
  };
  Release();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto thumbnailer = Make({100 * kMiB, 1});
    thrown_ = test.thrown;
    const std::string path = Picture("throw.jpg");
    throws_left_ = 1;
    auto failed = RenderAndWait(*thumbnailer, path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), test.message);
    EXPECT_EQ(thumbnailer->flights(), 0u);
    // The answer comes just before the render's thread gives its slot back.
    for (int i = 0; i < 1000 && thumbnailer->queue().running() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(thumbnailer->queue().running(), 0);
    EXPECT_EQ(thumbnailer->queue().held_bytes(), 0u);
    // The same path again: a render of its own, answered.
    auto again = RenderAndWait(*thumbnailer, path);
    ASSERT_TRUE(again) << again.error().message();
    // Without the cache and the queue, too.
    throws_left_ = 1;
    auto direct = thumbnailer->RenderFile_NoCache(path);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), test.message);
  }
}

TEST_F(HeldRendersTest, ThousandsOfWaitersHoldNoThreadAndNoDescriptor) {
  constexpr int kSlots = 2;
  constexpr int kWaiters = 3000;
  auto thumbnailer = Make({100 * kMiB, kSlots});
  std::vector<std::string> paths;
  for (int i = 0; i < kWaiters; ++i) paths.push_back(Picture("w" + std::to_string(i) + ".jpg"));
  const size_t threads_before = Count("/proc/self/task");
  const size_t descriptors_before = Count("/proc/self/fd");
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::shared_ptr<RenderWait>> waits;
  for (int i = 0; i < kSlots; ++i) {
    waits.push_back(thumbnailer->RenderFileAsync(
        Picture("hold" + std::to_string(i) + ".jpg"),
        [&](base::Result<SharedBytes> result) { (result ? answered : failed).fetch_add(1); }));
  }
  for (const std::string& path : paths) {
    waits.push_back(thumbnailer->RenderFileAsync(path, [&](base::Result<SharedBytes> result) {
      (result ? answered : failed).fetch_add(1);
    }));
  }
  WaitForStarts(kSlots);
  EXPECT_EQ(thumbnailer->queue().waiting(), static_cast<size_t>(kWaiters));
  EXPECT_LE(Count("/proc/self/task"), threads_before + kSlots);
  EXPECT_LE(Count("/proc/self/fd"), descriptors_before + 2);
  EXPECT_EQ(answered.load() + failed.load(), 0);
  Release();
  while (answered.load() + failed.load() < kWaiters + kSlots) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(thumbnailer->flights(), 0u);
  EXPECT_LE(thumbnailer->queue().threads(), static_cast<size_t>(kSlots));
}

TEST_F(HeldRendersTest, CancelAnswersAtOnceAndTheRenderIsNotStarted) {
  auto thumbnailer = Make({100 * kMiB, 1});
  auto holder = std::async(std::launch::async,
                           [&] { return RenderAndWait(*thumbnailer, Picture("hold.jpg")); });
  WaitForStarts(1);
  // Asynchronous: two waiters of one flight; the answer comes inside Cancel, on this thread.
  const std::string queued = Picture("queued.jpg");
  std::vector<std::string> answers;
  auto first = thumbnailer->RenderFileAsync(queued, [&](base::Result<SharedBytes> result) {
    answers.push_back(result ? "bytes" : result.error().message());
  });
  auto second = thumbnailer->RenderFileAsync(queued, [&](base::Result<SharedBytes> result) {
    answers.push_back(result ? "bytes" : result.error().message());
  });
  first->Cancel();
  EXPECT_EQ(answers, std::vector<std::string>{ErrRenderAbandoned.message()});
  EXPECT_EQ(thumbnailer->flights(), 2u);  // the second still waits for it
  second->Cancel();
  second->Cancel();  // once is enough
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(thumbnailer->flights(), 1u);
  EXPECT_EQ(thumbnailer->queue().waiting(), 0u);  // withdrawn, not started
  // A caller that waits on its own thread is woken by the cancel.
  thumbtest::AskedRender waiting(*thumbnailer, queued);
  auto blocked = std::async(std::launch::async, [&] { return waiting.Wait(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  waiting.Cancel();
  auto abandoned = blocked.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), ErrRenderAbandoned);
  Release();
  ASSERT_TRUE(holder.get());
  EXPECT_EQ(started_.load(), 1);  // only the holder ever rendered
  ASSERT_TRUE(RenderAndWait(*thumbnailer, queued));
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
  // Nothing stated: the 1080p cost at least.
  thumbtest::MemFile garbage(thumbtest::Bytes(64, 0x20));
  EXPECT_FALSE(ProbeVideoFrameSize(garbage.fd()));
  EXPECT_GE(EstimateVideoRenderBytes(garbage.fd()), VideoRenderBytes({1920, 1080, false}));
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
  for (const char* type : {"free", "wide", "skip", "mdat"}) {
    thumbtest::Bytes led = {0, 0, 0, 8};
    led.insert(led.end(), type, type + 4);
    led.insert(led.end(), clip.begin(), clip.end());
    files.emplace_back(type, led);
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
