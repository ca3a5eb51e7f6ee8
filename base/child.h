// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes without a shell: a program found on the search path, its standard output read
// to the end through a close-on-exec pipe, standard input and error on the null device. Each
// child leads a process group of its own; the group is killed and the child waited for on every
// way out, exceptions included. Safe to run from many threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

// The program's path as the search path finds it, or
// `exec: "NAME": executable file not found in $PATH`. A name holding "/" is used as it is.
Result<std::string> LookPath(const std::string& name);

// What a confined child reaches of the file system: it may read the regular files named here
// and what any program needs to start (the program itself, the system's program and library
// folders, the loader's cache, the null device); nothing else, no writes, no TCP. Applied with
// Landlock between fork and exec; where the kernel has no Landlock the child runs unconfined
// (ConfinementAvailable says why).
struct Confinement {
  std::vector<std::string> readable_files;
};

// Lets other threads ask what a running child holds, or stop it. RunCapture names its child here
// from the start and lets go of it before reaping it, under the same lock as the question, so the
// process asked about is never another one that was given the same number. Safe from any thread.
class ChildWatch {
 public:
  ChildWatch() = default;
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // The child's resident memory in bytes; none when no child runs now or it cannot be read.
  std::optional<uint64_t> ResidentBytes() const EXCLUDES(mutex_);

  // Kills the child and its process group, now or as soon as it starts: RunCapture then fails as
  // for killed children. For good: a stopped watch stops every child named to it later.
  void Stop() EXCLUDES(mutex_);

  // For RunCapture: the child that runs now (0 for none).
  void Watch(pid_t pid) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  pid_t pid_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

struct ChildLimits {
  // A child still running after this long is killed, and fails as killed children do.
  std::optional<std::chrono::milliseconds> wall_clock;
  // A child that writes more than this many bytes is killed, and fails as killed children do.
  std::optional<size_t> output_cap;
  std::optional<Confinement> confinement;
  // Told of the child while it runs.
  ChildWatch* watch = nullptr;
  // A child whose resident memory grows past this many bytes is killed with its group, and
  // fails with ErrChildOverMemory. Read every kResidentPoll while it runs.
  std::optional<uint64_t> resident_cap;
};

inline constexpr std::chrono::milliseconds kResidentPoll{20};

// What a child that outgrew ChildLimits::resident_cap fails with.
extern const Error ErrChildOverMemory;

// Runs name with args (without argv[0]) and returns everything it wrote to standard output.
// A child that fails reads "exit status N" or "signal: NAME" (for example "signal: killed").
Result<std::string> RunCapture(const std::string& name, const std::vector<std::string>& args,
                               const ChildLimits& limits);
Result<std::string> RunCapture(const std::string& name, const std::vector<std::string>& args,
                               std::optional<std::chrono::milliseconds> wallClock = std::nullopt);

// Whether children asked to be confined are; otherwise the one-line reason they are not.
Status ConfinementAvailable();

// Raises this process's soft limit on open descriptors to its hard limit. Children started
// afterwards get the soft limit back before their program starts, as they would have had it.
Status RaiseDescriptorLimit();

}  // namespace base
