// SPDX-License-Identifier: GPL-3.0-or-later
// The memory group's limit and room read from fixture trees laid out as cgroup v2 and v1 mount
// them, and the render limits that follow: the least of the machine's and the group's room, and
// the reserve of a sixteenth of the group's limit.
#include "thumbnail/admission/memoryGroup.h"

#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/tempdir.h"
#include "thumbnail/admission/renderBudget.h"

namespace thumbnail {
namespace {

using testsupport::WriteFile;

// Checks memory limits without touching the host's own groups: a fixture writes small control
// files under a temporary directory, and that directory stands in for the cgroup mount. The text
// of a /proc/self/cgroup file picks which groups in the tree apply, and the group found there
// reports a limit and a room. Parsing of single numbers and stat fields is checked first, then
// groups nested in one another, then rereading after a change. The last test passes such a group
// to RenderLimitsFor and checks the budget, reserve and available memory that come out.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

class MemoryGroupTest : public testing::Test {
 protected:
  void Put(const std::string& file, const std::string& text) {
    // Parent directories are made on demand, so a test may write a child group's files before its
    // parent's.
    std::filesystem::create_directories(std::filesystem::path(root_ / file).parent_path());
    WriteFile(root_ / file, text);
  }
  // Ends the number with a newline, the way the kernel writes these files, so the parser has to
  // accept one.
  void Put(const std::string& file, uint64_t value) { Put(file, std::to_string(value) + "\n"); }
  MemoryGroup Find(const std::string& proc_self_cgroup) {
    return MemoryGroup::Find(proc_self_cgroup, root_.path());
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's groups.
  testsupport::TempDir root_{"memory_group_test"};
};

TEST(GroupNumberTest, ReadsNumbersAndRefusesTheRest) {
  // No number and zero are different answers: "0" is a real limit. The v1 value is 2^63 - 4096,
  // which fits in 64 bits, so it has to be refused by its size and not by overflow.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"6442450944\n", 6 * kGiB},
      {"0\n", 0},
      {"max\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"12 MiB\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"0x100\n", std::nullopt},
      {"9223372036854771712\n", std::nullopt},   // v1's "no limit"
      {"18446744073709551616\n", std::nullopt},  // beyond 64 bits
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseGroupNumber(text), expected) << text;
}

TEST(GroupNumberTest, FindsTheStatFieldByItsWholeName) {
  // inactive_filer stands before inactive_file so that a match on the prefix alone would return 7.
  // Likewise "file" ends two of the names but is no field itself.
  const std::string stat = "active_file 10\ninactive_filer 7\ninactive_file 4096\nanon 3\n";
  EXPECT_EQ(StatField(stat, "inactive_file"), 4096u);
  EXPECT_EQ(StatField(stat, "anon"), 3u);
  EXPECT_EQ(StatField(stat, "file"), std::nullopt);
  EXPECT_EQ(StatField("inactive_file x\n", "inactive_file"), std::nullopt);
}

TEST_F(MemoryGroupTest, RoomIsTheTightestGroupsLimitLessWhatItHolds) {
  // v2: the service's own memory.high under a slice whose memory.max is nearly used up.
  Put("srv/memory.max", 4 * kGiB);
  Put("srv/memory.current", 3584 * kMiB);
  Put("srv/app/memory.max", "max\n");
  Put("srv/app/memory.high", 3 * kGiB);
  Put("srv/app/memory.current", 1 * kGiB);
  // Inactive file pages are taken off the usage: 3 GiB - (1 GiB - 512 MiB) = 2.5 GiB. srv has no
  // stat file, so its whole usage counts: 4 GiB - 3.5 GiB = 512 MiB, the smaller room.
  Put("srv/app/memory.stat", "anon 536870912\ninactive_file 536870912\n");
  // v1: a group of 6 GiB below one of 5 GiB.
  Put("memory/a/memory.limit_in_bytes", 5 * kGiB);
  Put("memory/a/memory.usage_in_bytes", 4 * kGiB);
  Put("memory/a/b/memory.limit_in_bytes", 6 * kGiB);
  Put("memory/a/b/memory.usage_in_bytes", 2 * kGiB);
  // In v1 the field is total_inactive_file. Here b has 6 GiB - (2 GiB - 1 GiB) = 5 GiB of room,
  // yet its parent's 1 GiB decides.
  Put("memory/a/b/memory.stat", "total_inactive_file 1073741824\n");
  Put("memory/cache/memory.limit_in_bytes", 2 * kGiB);
  Put("memory/cache/memory.usage_in_bytes", 2 * kGiB);
  Put("memory/cache/memory.stat", "cache 2147483648\ntotal_inactive_file 1610612736\n");
  // Usage above the limit must give a room of 0; a plain unsigned subtraction would wrap to a huge
  // one.
  Put("memory/over/memory.limit_in_bytes", 1 * kGiB);
  Put("memory/over/memory.usage_in_bytes", 2 * kGiB);
  // With no usage file the limit is still known, but the room is not.
  Put("memory/unread/memory.limit_in_bytes", 1 * kGiB);
  Put("memory/free/memory.limit_in_bytes", "9223372036854771712\n");
  Put("memory/free/memory.usage_in_bytes", 1 * kGiB);
  struct Case {
    std::string proc_self_cgroup;
    // Limit and room are each the least over the group and its ancestors, and may come from
    // different groups.
    std::optional<uint64_t> limit, room;
  };
  const Case cases[] = {
      {"0::/srv/app\n", 3 * kGiB, 512 * kMiB},  // app has 2.5 GiB, srv 0.5
      {"0::/srv\n", 4 * kGiB, 512 * kMiB},
      {"0::/\n", std::nullopt, std::nullopt},
      {"4:memory:/a/b\n", 5 * kGiB, 1 * kGiB},  // b has 5 GiB, a 1
      {"4:cpu,memory:/a\n0::/\n", 5 * kGiB, 1 * kGiB},
      {"4:memory:/cache\n", 2 * kGiB, 1536 * kMiB},  // files read long ago give way
      {"4:memory:/over\n", 1 * kGiB, 0},
      {"4:memory:/unread\n", 1 * kGiB, std::nullopt},
      {"4:memory:/free\n", std::nullopt, std::nullopt},
      {"4:memory:/missing\n2:cpu:/a\n", std::nullopt, std::nullopt},
      {"garbage\n::\n4:memory\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const MemoryGroup group = Find(c.proc_self_cgroup);
    EXPECT_EQ(group.Limit(), c.limit) << c.proc_self_cgroup;
    EXPECT_EQ(group.Room(), c.room) << c.proc_self_cgroup;
    EXPECT_EQ(CgroupMemoryLimit(c.proc_self_cgroup, root_.path()), c.limit);
  }
}

TEST_F(MemoryGroupTest, RoomIsReadAnewEachTime) {
  Put("memory/box/memory.limit_in_bytes", 6 * kGiB);
  Put("memory/box/memory.usage_in_bytes", 1 * kGiB);
  const MemoryGroup group = Find("4:memory:/box\n");
  EXPECT_EQ(group.Room(), 5 * kGiB);
  Put("memory/box/memory.usage_in_bytes", 5 * kGiB);
  EXPECT_EQ(group.Room(), 1 * kGiB);
  // An unreadable usage makes the room unknown, neither zero nor the last value read.
  Put("memory/box/memory.usage_in_bytes", "garbage\n");
  EXPECT_EQ(group.Room(), std::nullopt);
}

TEST_F(MemoryGroupTest, AvailableIsTheLeastOfTheMachinesAndTheGroupsRoom) {
  Put("memory/box/memory.limit_in_bytes", 6 * kGiB);
  Put("memory/box/memory.usage_in_bytes", 4 * kGiB);
  struct Case {
    std::string proc_self_cgroup;
    std::optional<uint64_t> machine, available;
    // Both follow from the smaller of the machine's total and the group's limit: of 6 GiB, three
    // quarters is 4608 MiB and a sixteenth 384 MiB. The memory available at the moment changes
    // neither.
    uint64_t budget, reserve;
  };
  const Case cases[] = {
      {"4:memory:/box\n", 16 * kGiB, 2 * kGiB, 4608 * kMiB, 384 * kMiB},
      {"4:memory:/box\n", 1 * kGiB, 1 * kGiB, 4608 * kMiB, 384 * kMiB},
      {"4:memory:/box\n", std::nullopt, 2 * kGiB, 4608 * kMiB, 384 * kMiB},
      {"0::/\n", 16 * kGiB, 16 * kGiB, 24 * kGiB, 2 * kGiB},
      {"0::/\n", std::nullopt, std::nullopt, 24 * kGiB, 2 * kGiB},
  };
  for (const Case& c : cases) {
    // The group is a temporary that is gone before available_memory() is called, so the limits
    // must not keep a reference to it.
    const RenderLimits limits =
        RenderLimitsFor(32 * kGiB, 8, Find(c.proc_self_cgroup), [&c] { return c.machine; });
    EXPECT_EQ(limits.available_memory(), c.available) << c.proc_self_cgroup;
    EXPECT_EQ(limits.budget_bytes, c.budget) << c.proc_self_cgroup;
    EXPECT_EQ(limits.memory_reserve, c.reserve) << c.proc_self_cgroup;
    EXPECT_EQ(limits.slots, 8);
  }
  // A machine smaller than its group: the machine's memory is the basis.
  const RenderLimits small = RenderLimitsFor(4 * kGiB, 2, Find("4:memory:/box\n"), {});
  EXPECT_EQ(small.memory_reserve, 256 * kMiB);
  // With an empty machine reader the group's room alone answers: 6 GiB - 4 GiB.
  EXPECT_EQ(small.available_memory(), 2 * kGiB);
}

}  // namespace
}  // namespace thumbnail
