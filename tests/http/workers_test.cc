// SPDX-License-Identifier: GPL-3.0-or-later
// The worker pool on its own, over a real poller: what is posted or becomes ready is served
// exactly once, a busy thread does not hold up the rest, the bound holds, and stopping ends
// every thread, from outside or from a worker.
#include "http/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/file.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts its wake-ups and runs what the test gives it.
struct Item final : Watched {
  void Ready() override {
    served++;
    if (on_ready) on_ready();
  }
  std::atomic<int> served{0};
  std::function<void()> on_ready;
};

// Waits until `done` holds, for a while; whether it did.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Holds the threads that pass it until it opens.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class WorkersTest : public ::testing::Test {
 protected:
  void Start(int bound) {
    base::Result<Poller> made = Poller::New();
    ASSERT_TRUE(made) << made.error().message();
    poller_.emplace(std::move(*made));
    workers_.emplace(*poller_, bound);
    joined_ = std::thread([this] { workers_->Join(); });
  }
  void TearDown() override {
    gate_.Open();  // also when a check failed midway, so that no thread stays held
    if (workers_) workers_->StopAndWait();
    if (joined_.joinable()) joined_.join();
  }

  // Before the pool, so that they outlive its threads.
  Gate gate_;
  std::vector<Item> items_;
  std::atomic<int> running_{0};  // held in the gate now
  std::atomic<int> most_{0};     // the most held at once
  std::optional<Poller> poller_;
  std::optional<Workers> workers_;
  std::thread joined_;
};

TEST_F(WorkersTest, WhatIsPostedFromManyThreadsIsServedOnceEach) {
  Start(8);
  constexpr int kItems = 2000;
  std::vector<Item> items(kItems);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; t++) {
    posters.emplace_back([&, t] {
      for (int i = t; i < kItems; i += 4) workers_->Post(&items[i]);
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(items.begin(), items.end(), [](const Item& i) { return i.served > 0; });
  }));
  std::this_thread::sleep_for(milliseconds(20));
  for (const Item& item : items) EXPECT_EQ(item.served.load(), 1);
}

TEST_F(WorkersTest, WhatBecomesReadyInThePollerIsServed) {
  Start(4);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::File read_end(ends[0]), write_end(ends[1]);
  Item item;
  ASSERT_TRUE(poller_->Add(read_end.fd(), &item));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(item.served.load(), 0);
  ASSERT_EQ(::write(write_end.fd(), "x", 1), 1);
  EXPECT_TRUE(Eventually([&] { return item.served == 1; }));
}

TEST_F(WorkersTest, ABusyThreadHoldsUpNothingAndTheBoundHolds) {
  constexpr int kBound = 4;
  Start(kBound);
  std::atomic<int>& running = running_;
  std::atomic<int>& most = most_;
  items_ = std::vector<Item>(2 * kBound + 1);
  Item& quick = items_.back();
  const std::span<Item> blocking(items_.data(), 2 * kBound);
  for (Item& item : blocking) {
    item.on_ready = [&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate_.Pass();
      running--;
    };
  }
  // One long handler: the next item is still served, on another thread.
  workers_->Post(&blocking[0]);
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  workers_->Post(&quick);
  EXPECT_TRUE(Eventually([&] { return quick.served == 1; }));
  // Many long ones: no more than the bound run at once, and the rest wait for a free thread.
  for (size_t i = 1; i < blocking.size(); i++) workers_->Post(&blocking[i]);
  ASSERT_TRUE(Eventually([&] { return running == kBound; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(running.load(), kBound);
  gate_.Open();
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(blocking.begin(), blocking.end(),
                       [](const Item& i) { return i.served == 1; });
  }));
  EXPECT_EQ(most.load(), kBound);
}

TEST_F(WorkersTest, AStopFromAWorkerEndsTheJoinedThread) {
  Start(4);
  Item stopper;
  stopper.on_ready = [&] { workers_->Stop(); };
  workers_->Post(&stopper);
  joined_.join();  // Join returns once stopped
  EXPECT_TRUE(workers_->stopped());
  workers_->StopAndWait();
}

}  // namespace
}  // namespace http
