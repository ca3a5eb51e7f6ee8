// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads a batch started now would find processors for: those this process may run on
// less those that other runnable tasks hold, from the kernel's instant count in /proc/loadavg.
// A cheap look (one small read) for whether spreading work over the cores pays; safe from any
// thread.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// Field 4's count before the slash in a /proc/loadavg text ("0.52 0.58 0.59 3/712 12345"): the
// tasks runnable at this instant, the reading thread included. Nothing for any other text.
std::optional<int> RunnableTasks(std::string_view loadavg);

// The threads, the caller's own included, that would run at once now: the caller, and the
// `allowed` processors' others (its affinity) that the other runnable tasks of `loadavg` leave
// idle out of the `online` ones. `ours` of those tasks are the caller's own work (its pool's busy
// workers, say), which it shares out itself and so does not count against it. 1 for a text that
// does not parse: nothing spread out.
int FreeThreads(std::string_view loadavg, int allowed, int online, int ours = 0);

// The same for this process and this instant.
int FreeThreadsNow(int ours = 0);

}  // namespace base
