// SPDX-License-Identifier: GPL-3.0-or-later
// The task pool: every task of a batch runs once and Run returns after the last, from one caller
// or from many at once, whatever the pool's size; a batch finishes even with every worker busy.
#include "base/taskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(TaskPoolTest, RunsEveryTaskOnceBeforeReturning) {
  for (int workers : {1, 3, 8}) {
    TaskPool pool(workers);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{100}}) {
      std::vector<std::atomic<int>> runs(count);
      pool.Run(count, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << workers << " " << i;
    }
  }
}

TEST(TaskPoolTest, ManyCallersShareThePool) {
  TaskPool pool(2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::atomic<int> mine{0};
        pool.Run(17, [&](size_t) {
          mine.fetch_add(1);
          total.fetch_add(1);
        });
        EXPECT_EQ(mine.load(), 17);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 6 * 20 * 17);
}

TEST(TaskPoolTest, ABatchFinishesWhileTheWorkersAreBusy) {
  TaskPool pool(1);
  std::atomic<bool> release{false};
  std::thread holder([&] {
    pool.Run(2, [&](size_t) {
      while (!release.load()) std::this_thread::yield();
    });
  });
  // The holder's batch keeps the only worker (or the holder itself) until released; this one
  // runs on its caller meanwhile.
  std::atomic<int> ran{0};
  pool.Run(5, [&](size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 5);
  release = true;
  holder.join();
}

TEST(TaskPoolTest, ABatchRunsOnAtMostItsThreads) {
  TaskPool pool(6);
  for (size_t threads : {size_t{1}, size_t{2}, size_t{4}}) {
    std::atomic<int> running{0}, most{0}, ran{0};
    pool.Run(
        60,
        [&](size_t) {
          const int now = running.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Long enough for the other workers to come in if they were let.
          for (int i = 0; i < 200; ++i) std::this_thread::yield();
          running.fetch_sub(1);
          ran.fetch_add(1);
        },
        threads);
    EXPECT_EQ(ran.load(), 60) << threads;
    EXPECT_LE(most.load(), static_cast<int>(threads)) << threads;
  }
}

TEST(TaskPoolTest, IdleCountsTheWorkersRunningNoTask) {
  TaskPool pool(2);
  // Even before its threads first wait: a fresh process's pool is free.
  EXPECT_EQ(pool.Idle(), 2);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    pool.Run(2, [&](size_t) {
      started.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  });
  // One task on the holder, one on a worker.
  while (started.load() < 2) std::this_thread::yield();
  EXPECT_EQ(pool.Idle(), 1);
  release = true;
  holder.join();
  EXPECT_EQ(pool.Idle(), 2);
}

}  // namespace
}  // namespace base
