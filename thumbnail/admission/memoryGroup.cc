// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/memoryGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/eintr.h"
#include "base/file.h"

namespace thumbnail {

namespace {

// The start of a small kernel file (a number, a memory.stat), empty when it cannot be read.
std::string ReadKernelFile(const std::string& path) {
  base::Result<base::File> file = base::File::OpenRead(path);
  if (!file) return {};
  char buffer[8192];
  // A single read of at most 8192 bytes, so a field beyond that point is not seen. A failed read
  // and an empty file both give an empty string, which parses to no number.
  const ssize_t got = base::RetryOnEintr([&] { return read(file->fd(), buffer, sizeof buffer); });
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Accepts plain decimal digits only, after trimming line feeds and spaces at the end: "4096\n"
// gives 4096, while "max", "12kB", an empty text and a value too big for 64 bits give none.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || text.empty() || stop != end) return std::nullopt;
  return value;
}

std::optional<uint64_t> ReadNumber(const std::string& path) {
  return ParseNumber(ReadKernelFile(path));
}

// The group folders from `path` below `base` up to `base` itself.
std::vector<std::string> FoldersUpwards(const std::string& base, std::string path) {
  // For "/a/b" the loop yields base/a/b, base/a and base. A bare "/" is emptied first, or the base
  // would be listed twice.
  if (path == "/") path.clear();
  std::vector<std::string> folders;
  while (true) {
    folders.push_back(base + path);
    if (path.empty()) break;
    const size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return folders;
}

// The lines of a kernel text, without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts. The views point into `text`, which must
    // outlive them.
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool NamesMemoryController(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    // Whole names are compared, so "cpu,memory" matches and "memory2" does not.
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<uint64_t> ParseGroupNumber(std::string_view text) {
  std::optional<uint64_t> value = ParseNumber(text);
  // The cutoff is 2^62; v1 reports an unlimited group as a number near 2^63, which would otherwise
  // pass for a real limit.
  if (value && *value >= (uint64_t{1} << 62)) return std::nullopt;
  return value;
}

std::optional<uint64_t> StatField(std::string_view memory_stat, std::string_view field) {
  for (std::string_view line : Lines(memory_stat)) {
    // The length test keeps the index below in range, and the space test stops "file" from
    // matching "file_mapped 4096".
    if (line.size() > field.size() && line.substr(0, field.size()) == field &&
        line[field.size()] == ' ') {
      return ParseNumber(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

MemoryGroup MemoryGroup::Find(std::string_view proc_self_cgroup, std::string_view root) {
  MemoryGroup group;
  const std::string base(root);
  for (std::string_view line : Lines(proc_self_cgroup)) {
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a group path may itself contain colons.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    std::vector<std::string> folders;
    bool v2 = false;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      folders = FoldersUpwards(base, path);
      v2 = true;
    } else if (NamesMemoryController(controllers)) {
      folders = FoldersUpwards(base + "/memory", path);
    }
    for (const std::string& folder : folders) {
      // The field names are string literals, so the view kept in a Level stays valid however the
      // Level is moved.
      Level level = v2 ? Level{{folder + "/memory.max", folder + "/memory.high"},
                               folder + "/memory.current",
                               folder + "/memory.stat",
                               "inactive_file"}
                       : Level{{folder + "/memory.limit_in_bytes"},
                               folder + "/memory.usage_in_bytes",
                               folder + "/memory.stat",
                               "total_inactive_file"};
      // A level that shows no limit now is left out for good; the limits of the kept ones are read
      // again on each question.
      if (LimitOf(level)) group.levels_.push_back(std::move(level));
    }
  }
  return group;
}

std::optional<uint64_t> MemoryGroup::LimitOf(const Level& level) {
  std::optional<uint64_t> tightest;
  for (const std::string& file : level.limit_files) {
    std::optional<uint64_t> limit = ParseGroupNumber(ReadKernelFile(file));
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  }
  return tightest;
}

std::optional<uint64_t> MemoryGroup::Limit() const {
  std::optional<uint64_t> tightest;
  for (const Level& level : levels_) {
    std::optional<uint64_t> limit = LimitOf(level);
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  }
  return tightest;
}

std::optional<uint64_t> MemoryGroup::Room() const {
  std::optional<uint64_t> least;
  for (const Level& level : levels_) {
    const std::optional<uint64_t> limit = LimitOf(level);
    const std::optional<uint64_t> usage = ReadNumber(level.usage_file);
    // A level that cannot be read now is skipped, not taken as having no room.
    if (!limit || !usage) continue;
    // Pages of files read and not used since are given back before the group runs out.
    const uint64_t droppable =
        StatField(ReadKernelFile(level.stat_file), level.droppable_field).value_or(0);
    // Usage and stat are read at different moments and may disagree; the min keeps the unsigned
    // subtraction from wrapping. With limit 1000, usage 900 and droppable 300, held is 600 and
    // room 400.
    const uint64_t held = *usage - std::min(*usage, droppable);
    const uint64_t room = *limit > held ? *limit - held : 0;
    // The least room decides, not the least limit: a parent with limit 2000 that holds 1900 leaves
    // 100, less than a child's 400.
    if (!least || room < *least) least = room;
  }
  return least;
}

}  // namespace thumbnail
