// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: the process brought to its last free descriptor. Every free number but one is
// taken and the soft limit is set right above it, so the next descriptor made (a test's client
// socket) is the last and the server's accept then finds none; Release, or the end of the scope,
// gives both back. For one test at a time; nothing in between may need a descriptor of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class LastDescriptor {
 public:
  LastDescriptor() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().native()));
    }
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ADD_FAILURE() << "cannot take the free descriptors";
        return;
      }
      fillers_.push_back(fd);
      if (fd > highest) break;
    }
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(fillers_.back()) + 2;
    limited_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    EXPECT_TRUE(limited_);
  }
  ~LastDescriptor() { Release(); }
  LastDescriptor(const LastDescriptor&) = delete;
  LastDescriptor& operator=(const LastDescriptor&) = delete;

  void Release() {
    if (limited_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
    }
    limited_ = false;
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  std::vector<int> fillers_;
  rlimit saved_{};
  bool limited_ = false;
};

}  // namespace testsupport
