// SPDX-License-Identifier: GPL-3.0-or-later
// How much the machine lets renders hold and how many may run at once: a fraction of the smaller
// of the physical memory and the process's memory cgroup limit, the processors this process may
// run on, and the memory available at the moment: the least of the machine's and its memory
// group's room. Read once at start, except the available memory; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "thumbnail/admission/memoryGroup.h"

namespace thumbnail {

struct RenderLimits {
  uint64_t budget_bytes = 0;  // what all renders in progress may hold together
  int slots = 1;              // renders in progress at most
  // The memory available now (the machine's MemAvailable, or less where the memory group has
  // less room), asked as each render is admitted; none (or an empty function) when it cannot be
  // told.
  std::function<std::optional<uint64_t>()> available_memory = {};
  // What an admitted render must leave of the available memory, unless it runs alone.
  uint64_t memory_reserve = 0;
};

// Three quarters of the memory the process may use, in quarters: the renders' costs are stated
// about a tenth above their measured peaks, so that the renders never plan to take more than
// that. What keeps the rest of the machine safe is the reserve below, checked at each admission.
inline constexpr uint64_t kBudgetQuarters = 3;
// A sixteenth of it stays available to everything else when renders are admitted, counting each
// running video child as grown to its stated cost already.
inline constexpr uint64_t kReserveFraction = 16;

// The limits by the rule above for a machine of `physical_memory` bytes and `processors`, whose
// MemAvailable `machine_available` tells, for a process in `group`.
RenderLimits RenderLimitsFor(uint64_t physical_memory, int processors, MemoryGroup group,
                             std::function<std::optional<uint64_t>()> machine_available);

// The limits of this machine and of the memory group this process runs in.
RenderLimits MachineRenderLimits();

// The tightest memory limit of the cgroup named in a /proc/self/cgroup text (v2 "0::/path", or
// v1 "N:memory:/path"), looked up under `root` from that group up to the top; none when no group
// sets one.
std::optional<uint64_t> CgroupMemoryLimit(std::string_view proc_self_cgroup, std::string_view root);

// CgroupMemoryLimit of this process's own group, from /proc/self/cgroup and /sys/fs/cgroup.
std::optional<uint64_t> OwnCgroupMemoryLimit();

// The MemAvailable line of a /proc/meminfo text, in bytes; none when it lacks one.
std::optional<uint64_t> MemAvailable(std::string_view proc_meminfo);

}  // namespace thumbnail
