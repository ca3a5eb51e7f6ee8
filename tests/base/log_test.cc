// The logger: timestamp format, line feeds, and one whole entry per call from many threads.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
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

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string StampOf(time_t when) {
  struct tm local {};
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
  EXPECT_TRUE(std::regex_match(
      logged,
      std::regex(kStamp + "Serving '/srv' on '127.0.0.1:8090'...\n" + kStamp +
                 "400 Out of base read for '/x'\n\n" + kStamp + "\n" + kStamp + "two\nlines\n")))
      << logged;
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
  const std::string logged = Logged();
  const std::regex stamp(kStamp);
  int lines = 0;
  size_t start = 0;
  while (start < logged.size()) {
    const size_t end = logged.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = logged.substr(start, end - start);
    ASSERT_GT(line.size(), 20u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 40);
    // One thread's body, whole: its letter repeated as often as that thread wrote it.
    const std::string body = line.substr(20);
    EXPECT_EQ(body, std::string(kBody + (body[0] - 'a'), body[0])) << line.substr(0, 40);
    lines++;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kEntries);
}

}  // namespace
}  // namespace base
