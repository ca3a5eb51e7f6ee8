// SPDX-License-Identifier: GPL-3.0-or-later
// The logger: timestamp format, line feeds, and one whole entry per call from many threads.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Whether `piece` holds only whole escapes ("\\xHH") and whole UTF-8 characters.
bool HoldsWholePieces(std::string_view piece) {
  for (size_t at = 0; at < piece.size();) {
    const auto byte = static_cast<unsigned char>(piece[at]);
    size_t length = 1;
    if (byte == '\\') {
      if (piece.substr(at + 1, 1) != "x" || at + 4 > piece.size() ||
          !std::isxdigit(static_cast<unsigned char>(piece[at + 2])) ||
          !std::isxdigit(static_cast<unsigned char>(piece[at + 3]))) {
        return false;
      }
      length = 4;
    } else if (byte >= 0x80) {
      length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
      if (length == 0 || at + length > piece.size()) return false;
      for (size_t i = 1; i < length; i++) {
        if ((static_cast<unsigned char>(piece[at + i]) & 0xc0) != 0x80) return false;
      }
    }
    at += length;
  }
  return true;
}

TEST(ForLogTest, ShortTextIsOnlyEscaped) {
  EXPECT_EQ(ForLog("gone\n\x1b[31m"), "gone\\x0a\\x1b[31m");
  const std::string longest(kShownAtMost, 'a');
  EXPECT_EQ(ForLog(longest), longest);
}

TEST(ForLogTest, LongTextKeepsItsEndsWholeAndSaysItsLength) {
  struct Case {
    const char* name;
    std::string unit;  // the text is this, repeated
    size_t count;
    std::string shown;  // how one unit shows
  };
  const Case cases[] = {
      {"plain", "A", 1 << 20, "A"},
      {"escaped bytes", std::string(1, '\0'), 1 << 20, "\\x00"},
      // Short, but four times longer once escaped.
      {"escaped bytes, short", std::string(1, '\0'), 1100, "\\x00"},
      {"two-byte characters", "\xc3\xa9", 5000, "\xc3\xa9"},
      {"three-byte characters", "\xe2\x82\xac", 5000, "\xe2\x82\xac"},
      {"C1 controls", "\xc2\x9b", 5000, "\\xc2\\x9b"},
      // Seventeen characters a unit as shown, so that the cuts fall inside characters and
      // escapes.
      {"mixed", std::string("ab\xc2\x9b\xe2\x82\xac\n", 8), 5000, "ab\\xc2\\x9b\xe2\x82\xac\\x0a"},
      {"mixed, cut elsewhere", std::string("\xc2\x9b\xe2\x82\xac\nab", 8), 5000,
       "\\xc2\\x9b\xe2\x82\xac\\x0aab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (size_t i = 0; i < c.count; i++) text += c.unit;
    const std::string shown = ForLog(text);
    const std::string marker = "... (" + std::to_string(text.size()) + " bytes, cut) ...";
    const size_t at = shown.find(marker);
    ASSERT_NE(at, std::string::npos) << shown.substr(0, 80);
    EXPECT_LE(shown.size(), kShownAtMost + marker.size());
    EXPECT_GE(shown.size(), kShownAtMost + marker.size() - 2 * c.shown.size());
    // The text's start and end as they show, with whole characters and whole escapes only.
    std::string whole;
    for (size_t i = 0; i < c.count; i++) whole += c.shown;
    const std::string_view head = std::string_view(shown).substr(0, at);
    const std::string_view tail = std::string_view(shown).substr(at + marker.size());
    EXPECT_TRUE(whole.starts_with(head));
    EXPECT_TRUE(whole.ends_with(tail));
    EXPECT_TRUE(HoldsWholePieces(head)) << head.substr(head.size() - 20);
    EXPECT_TRUE(HoldsWholePieces(tail)) << tail.substr(0, 20);
  }
}

TEST(ForLogTest, ACutKeepsTheEndWhereAnErrorSaysWhy) {
  const std::string path = "/srv/" + std::string(1 << 20, 'A');
  const std::string shown = ForLog("open " + path + ": no such file or directory");
  EXPECT_TRUE(shown.starts_with("open /srv/AAAA")) << shown.substr(0, 40);
  EXPECT_TRUE(shown.ends_with("AAAA: no such file or directory"))
      << shown.substr(shown.size() - 40);
  EXPECT_NE(shown.find("(" + std::to_string(path.size() + 32) + " bytes, cut)"), std::string::npos);
}

}  // namespace
}  // namespace base
