// SPDX-License-Identifier: GPL-3.0-or-later
// The logger: timestamp format, line feeds, and one whole entry per call from many threads.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace {

// Sends standard error into a pipe, drained by a reader thread, for the fixture's life.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    saved_stderr_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr_, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    close(ends[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t got;
      while ((got = read(read_end_, buffer, sizeof buffer)) > 0) captured_.append(buffer, got);
    });
  }

  void TearDown() override {
    Restore();
    close(read_end_);
  }

  // Everything logged; standard error goes back to where it was, so the pipe reaches its end.
  std::string Logged() {
    Restore();
    return captured_;
  }

 private:
  void Restore() {
    if (saved_stderr_ < 0) return;
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
    reader_.join();
  }

  int read_end_ = -1;
  int saved_stderr_ = -1;
  std::thread reader_;
  std::string captured_;
};

// Whether text starts with "YYYY/MM/DD HH:MM:SS ".
bool StartsWithStamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); i++) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// The entries of a log, each without its stamp: an entry runs to the next line that starts
// with a stamp. Fails the test when the log does not start with one.
std::vector<std::string> Entries(std::string_view logged) {
  std::vector<std::string> entries;
  while (!logged.empty()) {
    EXPECT_TRUE(StartsWithStamp(logged)) << logged.substr(0, 40);
    logged.remove_prefix(std::min<size_t>(20, logged.size()));
    size_t end = 0;
    while (true) {
      end = logged.find('\n', end);
      if (end == std::string_view::npos) {
        end = logged.size();
        break;
      }
      end++;
      if (end == logged.size() || StartsWithStamp(logged.substr(end))) break;
    }
    entries.emplace_back(logged.substr(0, end));
    logged.remove_prefix(end);
  }
  return entries;
}

std::string StampOf(time_t when) {
  struct tm local = {};
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

TEST_F(LogTest, PrefixesTheLocalTimeAndEndsEachEntryWithOneLineFeed) {
  const std::string before = StampOf(time(nullptr));
  Log("Serving '/srv' on '127.0.0.1:8090'...");
  Log("400 Out of base read for '/x'\n\n");
  Log("");
  Log("two\nlines");
  const std::string after = StampOf(time(nullptr));
  const std::string logged = Logged();
  const std::vector<std::string> expected = {"Serving '/srv' on '127.0.0.1:8090'...\n",
                                             "400 Out of base read for '/x'\n\n", "\n",
                                             "two\nlines\n"};
  EXPECT_EQ(Entries(logged), expected) << logged;
  const std::string stamp = logged.substr(0, before.size());
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST_F(LogTest, EntriesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 50;
  constexpr size_t kBody = 3 * PIPE_BUF;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Entries longer than a pipe writes atomically, so that only the logger's lock keeps
      // them whole.
      const std::string body(kBody + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; i++) Log(body);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> entries = Entries(Logged());
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
  for (const std::string& entry : entries) {
    // One thread's body, whole: its letter repeated as often as that thread wrote it.
    ASSERT_GT(entry.size(), 1u);
    ASSERT_EQ(entry, std::string(kBody + (entry[0] - 'a'), entry[0]) + "\n") << entry.substr(0, 40);
  }
}

}  // namespace
}  // namespace base
