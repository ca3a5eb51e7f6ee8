// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: one environment variable changed for the life of an object, then put back as it
// was (or unset again). The environment is the process's: for one test at a time, with no other
// thread reading it meanwhile.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace testsupport {

class ScopedEnv {
 public:
  // Keeps the variable's value to put back; the test may change it freely meanwhile.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) saved_ = old;
  }
  // The same, and sets the variable to `value` now.
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) {
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // The value before the object was made; nothing when the variable was unset.
  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
