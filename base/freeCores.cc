// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/freeCores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/eintr.h"

namespace base {

// Turns the kernel's count of runnable tasks into a number of threads worth running.
// FreeThreadsNow reads /proc/loadavg and passes the text to FreeThreads, which has RunnableTasks
// parse it and weighs the count against the processors. A failure on the way ends in 1, the caller
// alone.
std::optional<int> RunnableTasks(std::string_view loadavg) {
  // Three averages, then "running/total".
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    const size_t space = loadavg.find(' ', at);
    // A space found right at `at` means an empty field, from a leading or doubled space.
    if (space == std::string_view::npos || space == at) return std::nullopt;
    at = space + 1;
  }
  int running = 0, total = 0;
  const char* end = loadavg.data() + loadavg.size();
  const auto [slash, error] = std::from_chars(loadavg.data() + at, end, running);
  if (error != std::errc() || slash == loadavg.data() + at || slash == end || *slash != '/') {
    return std::nullopt;
  }
  const auto [after, total_error] = std::from_chars(slash + 1, end, total);
  if (total_error != std::errc() || after == slash + 1 || (after != end && *after != ' ') ||
      running < 0 || running > total) {
    return std::nullopt;
  }
  return running;
}

int FreeThreads(std::string_view loadavg, int allowed, int online, int ours) {
  const std::optional<int> runnable = RunnableTasks(loadavg);
  if (!runnable || allowed < 1 || online < 1) return 1;
  // The reading thread is one of the runnable tasks and holds one of the allowed processors.
  const int idle = online - std::max(1, *runnable - std::max(0, ours));
  // With 8 online, 4 allowed, 3 runnable and 1 of ours, idle is 8 - 2 = 6, cut to 3, giving 4
  // threads. More tasks than processors make idle negative, hence the floor of 0.
  return 1 + std::clamp(idle, 0, allowed - 1);
}

namespace {

int AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // One allowed processor makes FreeThreads answer 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Processors brought online or taken off are rare enough to count once.
int OnlineProcessors() {
  // hardware_concurrency may return 0 when the count is unknown.
  static const int online = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return online;
}

}  // namespace

int FreeThreadsNow(int ours) {
  const int online = OnlineProcessors();
  const int fd = RetryOnEintr([] { return open("/proc/loadavg", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return 1;
  char text[128];
  const ssize_t n = RetryOnEintr([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (n <= 0) return 1;
  std::string_view loadavg(text, static_cast<size_t>(n));
  if (loadavg.ends_with('\n')) loadavg.remove_suffix(1);
  return FreeThreads(loadavg, AllowedProcessors(), online, ours);
}

}  // namespace base
