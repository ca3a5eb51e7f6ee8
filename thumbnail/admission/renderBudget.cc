// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderBudget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace thumbnail {

namespace {

// A file that cannot be opened yields an empty string, the same as an empty one, so callers learn
// of a failure only by finding nothing in the text.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast below would turn into a huge size; 1 GiB is
  // assumed instead.
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

MemoryGroup OwnMemoryGroup() {
  return MemoryGroup::Find(ReadSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup");
}

int UsableProcessors() {
  cpu_set_t set;
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the online count then
  // stands in, itself held to at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

std::optional<uint64_t> CgroupMemoryLimit(std::string_view proc_self_cgroup,
                                          std::string_view root) {
  return MemoryGroup::Find(proc_self_cgroup, root).Limit();
}

std::optional<uint64_t> OwnCgroupMemoryLimit() { return OwnMemoryGroup().Limit(); }

std::optional<uint64_t> MemAvailable(std::string_view proc_meminfo) {
  constexpr std::string_view kField = "MemAvailable:";
  size_t at = proc_meminfo.find(kField);
  // Only the first occurrence is looked at, and it must begin a line.
  if (at == std::string_view::npos || (at > 0 && proc_meminfo[at - 1] != '\n')) {
    return std::nullopt;
  }
  at += kField.size();
  while (at < proc_meminfo.size() && proc_meminfo[at] == ' ') ++at;
  uint64_t kib = 0;
  const char* start = proc_meminfo.data() + at;
  auto [stop, error] = std::from_chars(start, proc_meminfo.data() + proc_meminfo.size(), kib);
  // The bound keeps the shift from losing high bits: 2048 kB gives 2097152 bytes, while a count
  // above UINT64_MAX / 1024 gives none.
  if (error != std::errc() || stop == start || kib > (UINT64_MAX >> 10)) return std::nullopt;
  return kib << 10;
}

RenderLimits RenderLimitsFor(uint64_t physical_memory, int processors, MemoryGroup group,
                             std::function<std::optional<uint64_t>()> machine_available) {
  uint64_t memory = physical_memory;
  if (std::optional<uint64_t> limit = group.Limit()) memory = std::min(memory, *limit);
  // Dividing first keeps the product from overflowing. With 16 GiB physical and an 8 GiB group
  // limit, the budget is 6 GiB and the reserve 512 MiB.
  RenderLimits limits{memory / 4 * kBudgetQuarters, std::max(processors, 1)};
  // The closure takes over `group`, so Limit() has to be read before this.
  limits.available_memory = [group = std::move(group),
                             machine = std::move(machine_available)]() -> std::optional<uint64_t> {
    const std::optional<uint64_t> room = group.Room();
    const std::optional<uint64_t> available = machine ? machine() : std::nullopt;
    if (room && available) return std::min(*room, *available);
    return room ? room : available;
  };
  limits.memory_reserve = memory / kReserveFraction;
  return limits;
}

RenderLimits MachineRenderLimits() {
  // The lambda rereads the file at every call, so each answer is current.
  return RenderLimitsFor(PhysicalMemory(), UsableProcessors(), OwnMemoryGroup(),
                         [] { return MemAvailable(ReadSmallFile("/proc/meminfo")); });
}

}  // namespace thumbnail
