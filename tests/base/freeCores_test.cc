// SPDX-License-Identifier: GPL-3.0-or-later
// The threads a batch would find processors for, from texts of /proc/loadavg: the reading thread
// is one of the runnable tasks, the affinity caps the count, and a text not of the kernel's form
// means nothing is spread out.
#include "base/freeCores.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FreeCoresTest, ThreadsFromTheRunnableCount) {
  struct Case {
    const char* loadavg;
    int allowed, online;
    int runnable;  // -1: not parsed
    int threads;
  };
  const Case cases[] = {
      // A quiet machine: only the reader runs, every processor is ours.
      {"0.00 0.01 0.05 1/180 4242", 15, 15, 1, 15},
      {"0.52 0.58 0.59 3/712 12345", 15, 15, 3, 13},
      // Every processor held by others, or more tasks than processors: the caller alone.
      {"15.02 14.90 14.10 16/900 77", 15, 15, 16, 1},
      {"31.50 30.00 29.00 40/1200 77", 15, 15, 40, 1},
      {"14.00 14.00 14.00 15/900 77", 15, 15, 15, 1},
      // The affinity caps what is free: 4 of 15 processors allowed.
      {"1.00 1.00 1.00 2/300 9", 4, 15, 2, 4},
      {"9.00 9.00 9.00 13/300 9", 4, 15, 13, 3},
      // A count of 0 (as some container views give) still counts the reader.
      {"0.00 0.00 0.00 0/10 1", 8, 8, 0, 8},
      // Large counts parse; the trailing pid is optional.
      {"99.99 99.99 99.99 2000000/3000000 4194304", 15, 15, 2000000, 1},
      {"0.10 0.10 0.10 2/100", 2, 2, 2, 1},
      // Not of the kernel's form.
      {"", 15, 15, -1, 1},
      {"0.10 0.10 0.10", 15, 15, -1, 1},
      {"0.10 0.10 0.10 ", 15, 15, -1, 1},
      {"0.10 0.10 0.10 2", 15, 15, -1, 1},
      {"0.10 0.10 0.10 2/", 15, 15, -1, 1},
      {"0.10 0.10 0.10 /100 7", 15, 15, -1, 1},
      {"0.10 0.10 0.10 -2/100 7", 15, 15, -1, 1},
      {"0.10 0.10 0.10 x/100 7", 15, 15, -1, 1},
      {"0.10 0.10 0.10 2/10x 7", 15, 15, -1, 1},
      {"0.10 0.10 0.10 200/100 7", 15, 15, -1, 1},
      {"0.10  0.10 0.10 2/100 7", 15, 15, -1, 1},
      {"0.10 0.10 0.10 99999999999/99999999999 7", 15, 15, -1, 1},
      // Nonsense from the caller's side: no processor to run on.
      {"0.10 0.10 0.10 1/100 7", 0, 15, 1, 1},
      {"0.10 0.10 0.10 1/100 7", 15, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.loadavg << "\" " << c.allowed << "/" << c.online);
    const std::optional<int> runnable = RunnableTasks(c.loadavg);
    EXPECT_EQ(runnable.value_or(-1), c.runnable);
    EXPECT_EQ(FreeThreads(c.loadavg, c.allowed, c.online), c.threads);
  }
}

// The caller's own runnable threads are left out of the count, never more than there are others.
TEST(FreeCoresTest, TheCallersOwnWorkIsNotCountedAgainstIt) {
  struct Case {
    const char* loadavg;
    int ours, threads;
  };
  const Case cases[] = {
      {"6.00 6.00 6.00 16/900 77", 0, 1},    // sixteen runnable: nothing free
      {"6.00 6.00 6.00 16/900 77", 14, 14},  // fourteen of them ours: the reader and one other
      {"6.00 6.00 6.00 16/900 77", 15, 15},  // all but the reader ours
      {"6.00 6.00 6.00 16/900 77", 40, 15},  // more claimed than run: the reader still counts
      {"6.00 6.00 6.00 16/900 77", -3, 1},   // a negative claim is none
      {"0.10 0.10 0.10 x/100 7", 5, 1},      // not parsed: still nothing spread out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.loadavg << "\" ours " << c.ours);
    EXPECT_EQ(FreeThreads(c.loadavg, 15, 15, c.ours), c.threads);
  }
}

TEST(FreeCoresTest, ThisMachineHasAtLeastTheCaller) {
  const int threads = FreeThreadsNow();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 4096);
}

}  // namespace
}  // namespace base
