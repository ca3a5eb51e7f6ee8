// SPDX-License-Identifier: GPL-3.0-or-later
// Renders under load: the queue that admits renders against a budget and a number of slots, and
// the Thumbnailer's use of it (one render per path, a wall-clock limit on ffmpeg, a waiting client
// that goes away). Videos go to a fake ffmpeg alone on a temporary search path that logs each run.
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
          std::function<std::optional<uint64_t>()> resident = {},
          std::function<uint64_t()> restate = {})
      : state_(std::make_shared<State>()), started_(state_->started.get_future()) {
    auto state = state_;
    place_ = queue.Submit({bytes, kind,
                           [state] {
                             state->started.set_value();
                             state->released.get_future().wait();
                           },
                           [state](const base::Error&) { state->dropped = true; },
                           std::move(resident), std::move(restate)});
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

// A cost that is a guess from earlier children is asked again while the job waits: a child that
// grew meanwhile raises it, and it is admitted and held at the raised count.
TEST(RenderQueueTest, AGuessedCostCountsWhatItHasGrownToSinceItWasProbed) {
  RenderQueue queue({100 * kMiB, 8});
  HeldJob first(queue, 60 * kMiB);
  ASSERT_TRUE(first.AdmittedSoon(10s));
  std::atomic<uint64_t> guess{30 * kMiB};
  const auto restate = [&guess] { return guess.load(); };
  HeldJob second(queue, 30 * kMiB, RenderQueue::Kind::kVideo, {}, restate);
  ASSERT_TRUE(second.AdmittedSoon(10s));
  guess = 50 * kMiB;
  HeldJob third(queue, 30 * kMiB, RenderQueue::Kind::kVideo, {}, restate);
  EXPECT_FALSE(third.AdmittedSoon());
  // Never lowered by a later answer.
  guess = 10 * kMiB;
  first.Release();
  ASSERT_TRUE(third.AdmittedSoon(10s));
  EXPECT_EQ(queue.held_bytes(), 30 * kMiB + 50 * kMiB);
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

}  // namespace
}  // namespace thumbnail
