// SPDX-License-Identifier: GPL-3.0-or-later
// How much the machine lets renders hold and how many may run at once: a fraction of the smaller
// of the physical memory and the process's memory cgroup limit, and the processors this process
// may run on. Read once at start; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace thumbnail {

struct RenderLimits {
  uint64_t budget_bytes = 0;  // what all renders in progress may hold together
  int slots = 1;              // renders in progress at most
};

// One sixteenth of the memory the process may use: renders at full core count on an ordinary
// machine, and the rest of it left to everything else.
inline constexpr uint64_t kBudgetFraction = 16;

// The machine's limits by the rule above.
RenderLimits MachineRenderLimits();

// The tightest memory limit of the cgroup named in a /proc/self/cgroup text (v2 "0::/path", or
// v1 "N:memory:/path"), looked up under `root` from that group up to the top; none when no group
// sets one.
std::optional<uint64_t> CgroupMemoryLimit(std::string_view proc_self_cgroup, std::string_view root);

}  // namespace thumbnail
