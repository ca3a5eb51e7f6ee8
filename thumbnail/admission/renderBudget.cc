// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderBudget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace thumbnail {

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A limit file's number; "max" and unreadable or absurd values count as no limit.
std::optional<uint64_t> ParseLimit(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop == text.data()) return std::nullopt;
  // cgroup v1 writes "no limit" as a huge page-aligned number.
  if (value >= (uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The smallest limit in `file` of the group at `path` below `base` and of every group above it.
std::optional<uint64_t> TightestUpwards(const std::string& base, std::string path,
                                        const std::string& file) {
  std::optional<uint64_t> tightest;
  while (true) {
    std::optional<uint64_t> limit = ParseLimit(ReadSmallFile(base + path + "/" + file));
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
    if (path.empty() || path == "/") break;
    path.resize(path.rfind('/'));
  }
  return tightest;
}

uint64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

std::optional<uint64_t> CgroupMemoryLimit(std::string_view proc_self_cgroup,
                                          std::string_view root) {
  std::optional<uint64_t> tightest;
  const std::string base(root);
  size_t start = 0;
  while (start < proc_self_cgroup.size()) {
    size_t end = proc_self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    std::string_view line = proc_self_cgroup.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (path == "/") path.clear();
    std::optional<uint64_t> limit;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      limit = TightestUpwards(base, path, "memory.max");
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != std::string_view::npos) {
      limit = TightestUpwards(base + "/memory", path, "memory.limit_in_bytes");
    }
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  }
  return tightest;
}

std::optional<uint64_t> MemAvailable(std::string_view proc_meminfo) {
  constexpr std::string_view kField = "MemAvailable:";
  size_t at = proc_meminfo.find(kField);
  if (at == std::string_view::npos || (at > 0 && proc_meminfo[at - 1] != '\n')) {
    return std::nullopt;
  }
  at += kField.size();
  while (at < proc_meminfo.size() && proc_meminfo[at] == ' ') ++at;
  uint64_t kib = 0;
  const char* start = proc_meminfo.data() + at;
  auto [stop, error] = std::from_chars(start, proc_meminfo.data() + proc_meminfo.size(), kib);
  if (error != std::errc() || stop == start || kib > (UINT64_MAX >> 10)) return std::nullopt;
  return kib << 10;
}

RenderLimits MachineRenderLimits() {
  uint64_t memory = PhysicalMemory();
  if (auto limit = CgroupMemoryLimit(ReadSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup")) {
    memory = std::min(memory, *limit);
  }
  RenderLimits limits{memory / 4 * kBudgetQuarters, UsableProcessors()};
  limits.available_memory = [] { return MemAvailable(ReadSmallFile("/proc/meminfo")); };
  limits.memory_reserve = memory / kReserveFraction;
  return limits;
}

}  // namespace thumbnail
