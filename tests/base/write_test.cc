// SPDX-License-Identifier: GPL-3.0-or-later
// Whole writes and the retry on interrupted calls.
#include "base/write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/eintr.h"

namespace base {
namespace {

// Runs WriteAll on real pipes and bad descriptors, and RetryOnEintr on a callable that fails a set
// number of times. The pipe is drained by a second thread, since a blocking write larger than the
// pipe would otherwise never finish.
TEST(WriteAllTest, WritesMoreThanThePipeTakesAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  });
  const std::string sent(1 << 20, 'x');  // far beyond a pipe's 64 KiB
  EXPECT_TRUE(WriteAll(ends[1], sent));
  // Must come before the join: the reader's loop ends only when the write end is closed.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(got, sent);
}

TEST(WriteAllTest, FailsOnADescriptorThatTakesNothing) {
  EXPECT_FALSE(WriteAll(-1, "a"));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_FALSE(WriteAll(ends[0], "a"));  // the read end
  close(ends[0]);
  close(ends[1]);
  EXPECT_TRUE(WriteAll(-1, ""));  // nothing to write is no failure
}

TEST(RetryOnEintrTest, RetriesOnlyInterruptedFailures) {
  struct Case {
    int interruptions;
    int final_errno;
    int final_result;
  };
  // With 3 interruptions the fourth call returns 7; with 2, the third fails with EBADF, which is
  // passed on without another try.
  for (const Case& c : {Case{0, 0, 7}, Case{3, 0, 7}, Case{2, EBADF, -1}}) {
    int calls = 0;
    const int result = RetryOnEintr([&] {
      if (calls++ < c.interruptions) {
        errno = EINTR;
        return -1;
      }
      // Replaces the EINTR left by earlier rounds.
      errno = c.final_errno;
      return c.final_result;
    });
    EXPECT_EQ(result, c.final_result) << c.interruptions;
    EXPECT_EQ(calls, c.interruptions + 1) << c.interruptions;
    EXPECT_EQ(errno, c.final_errno) << c.interruptions;
  }
}

}  // namespace
}  // namespace base
