// SPDX-License-Identifier: GPL-3.0-or-later
// The memory cgroup this process runs in (v2 or v1): the groups from its own up to the top that
// set a limit, found once; their room (limit less use) read anew on each question from a few
// small files. Immutable once found; safe to ask from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thumbnail {

class MemoryGroup {
 public:
  // The limiting groups of the cgroup named in a /proc/self/cgroup text (v2 "0::/path", or v1
  // "N:memory:/path"), looked up under `root` (v2 there, v1 in its "memory" folder).
  static MemoryGroup Find(std::string_view proc_self_cgroup, std::string_view root);

  // The tightest limit now; none when no group sets one.
  std::optional<uint64_t> Limit() const;

  // What the tightest group has left now: its limit less what it holds, file pages it may drop
  // not counted; none when no group sets a limit that can be read.
  std::optional<uint64_t> Room() const;

 private:
  struct Level {
    std::vector<std::string> limit_files;  // the least of them is the limit
    std::string usage_file;
    std::string stat_file;
    std::string_view droppable_field;  // memory.stat's reclaimable file pages
  };
  static std::optional<uint64_t> LimitOf(const Level& level);

  std::vector<Level> levels_;
};

// A cgroup limit or usage file's number: none for "max", garbage, or v1's "no limit" (a huge
// page-aligned number).
std::optional<uint64_t> ParseGroupNumber(std::string_view text);

// The value of `field` in a memory.stat text ("name value" lines); none when it lacks one.
std::optional<uint64_t> StatField(std::string_view memory_stat, std::string_view field);

}  // namespace thumbnail
