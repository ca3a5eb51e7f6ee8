// SPDX-License-Identifier: GPL-3.0-or-later
// The poller on its own: one-shot readiness handed to one waiter, the three interests, kicks and
// the stop, over pipes and socket pairs.
#include "http/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/file.h"

namespace http {
namespace {

using std::chrono::milliseconds;

struct Item final : Watched {
  void Ready() override {}
};

// Two connected stream sockets, closed with the object.
struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = base::File(ends[0]);
    theirs = base::File(ends[1]);
  }
  base::File ours, theirs;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<Poller> made = Poller::New();
    ASSERT_TRUE(made) << made.error().message();
    poller_.emplace(std::move(*made));
  }

  // What one wait hands out within `timeout`.
  std::vector<Watched*> WaitOnce(milliseconds timeout, int capacity = 8) {
    Watched* ready[8];
    int count = 0;
    const Poller::Event event = poller_->Wait(timeout, ready, capacity, count);
    if (event != Poller::Event::kReady) return {};
    return {ready, ready + count};
  }

  std::optional<Poller> poller_;
};

TEST_F(PollerTest, ReadinessIsHandedOutOnceUntilRearmed) {
  Pair pair;
  Item item;
  ASSERT_TRUE(poller_->Add(pair.ours.fd(), &item));
  EXPECT_TRUE(WaitOnce(milliseconds(20)).empty());
  ASSERT_EQ(::write(pair.theirs.fd(), "x", 1), 1);
  EXPECT_EQ(WaitOnce(milliseconds(1000)), std::vector<Watched*>{&item});
  // Still readable, but handed out already: nobody else gets it.
  EXPECT_TRUE(WaitOnce(milliseconds(20)).empty());
  ASSERT_TRUE(poller_->Rearm(pair.ours.fd(), &item));
  EXPECT_EQ(WaitOnce(milliseconds(1000)), std::vector<Watched*>{&item});
}

TEST_F(PollerTest, EachInterestWakesForWhatItNames) {
  Pair pair;
  Item item;
  ASSERT_TRUE(poller_->Add(pair.ours.fd(), &item));
  // An idle socket has room to write but nothing to read.
  ASSERT_TRUE(poller_->Rearm(pair.ours.fd(), &item, Poller::Interest::kWritable));
  EXPECT_EQ(WaitOnce(milliseconds(1000)), std::vector<Watched*>{&item});
  // Bytes that arrive do not wake a connection that waits for its peer to hang up; the peer's
  // end of file does, though those bytes are still unread.
  ASSERT_TRUE(poller_->Rearm(pair.ours.fd(), &item, Poller::Interest::kHangUp));
  ASSERT_EQ(::write(pair.theirs.fd(), "x", 1), 1);
  EXPECT_TRUE(WaitOnce(milliseconds(50)).empty());
  ASSERT_EQ(::shutdown(pair.theirs.fd(), SHUT_WR), 0);
  EXPECT_EQ(WaitOnce(milliseconds(1000)), std::vector<Watched*>{&item});
  char byte = 0;
  EXPECT_EQ(::read(pair.ours.fd(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(PollerTest, AWaitHandsOutNoMoreThanItsCapacity) {
  Pair pairs[3];
  Item items[3];
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(poller_->Add(pairs[i].ours.fd(), &items[i]));
    ASSERT_EQ(::write(pairs[i].theirs.fd(), "x", 1), 1);
  }
  EXPECT_EQ(WaitOnce(milliseconds(1000), 2).size(), 2u);
  EXPECT_EQ(WaitOnce(milliseconds(1000), 2).size(), 1u);
  EXPECT_TRUE(WaitOnce(milliseconds(20), 2).empty());
}

TEST_F(PollerTest, AKickWakesOneWaiterWithNothing) {
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      Watched* ready[1];
      int count = -1;
      if (poller_->Wait(milliseconds(500), ready, 1, count) == Poller::Event::kReady) {
        EXPECT_EQ(count, 0);
        woken++;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(50));
  poller_->Kick();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(PollerTest, AStopEndsEveryWaitNowAndLater) {
  std::vector<std::thread> waiters;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      Watched* ready[1];
      int count = 0;
      if (poller_->Wait(milliseconds(20000), ready, 1, count) == Poller::Event::kStop) stopped++;
    });
  }
  std::this_thread::sleep_for(milliseconds(50));
  poller_->Stop();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(stopped.load(), 4);
  Watched* ready[1];
  int count = 0;
  EXPECT_EQ(poller_->Wait(milliseconds(20000), ready, 1, count), Poller::Event::kStop);
}

}  // namespace
}  // namespace http
