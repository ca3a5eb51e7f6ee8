// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "base/mutex.h"

namespace base {

namespace {

// Landlock as the kernel defines it; spelled out here since the system's headers may predate the
// later rights.
constexpr uint32_t kLandlockVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr int kRulePathBeneath = 1;             // LANDLOCK_RULE_PATH_BENEATH
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kTruncate = 1ULL << 14;
constexpr uint64_t kIoctlDevice = 1ULL << 15;
// The rights that a rule on a file (rather than a folder) may carry.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDevice;
constexpr uint64_t kBindTcp = 1ULL << 0;
constexpr uint64_t kConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;

struct RulesetAttributes {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct [[gnu::packed]] PathBeneathAttributes {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// What any dynamically linked program needs to start, and a script to run its tools: the
// folders of programs and shared libraries and the loader's cache, to read and to run. Their
// listings too, which interpreters such as Python's read to find their modules.
constexpr const char* kSystemPaths[] = {
    "/usr/bin",   "/bin",   "/usr/lib",       "/lib",
    "/usr/lib64", "/lib64", "/usr/local/lib", "/etc/ld.so.cache"};

// Lets the child reach `path` with `access`, everything beneath it for a folder. A path that
// cannot be opened is left out, as is anything but a regular file where `files_only`: the child
// then fails on it as it would have anyway, or is refused.
Status AllowPath(int ruleset, const std::string& path, uint64_t access, bool files_only) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  File opened(fd);
  struct stat info{};
  if (fstat(fd, &info) != 0) return {};
  if (!S_ISDIR(info.st_mode)) access &= kFileRights;
  if (files_only && !S_ISREG(info.st_mode)) return {};
  const PathBeneathAttributes rule{access, fd};
  if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return Fail(PathError("landlock_add_rule", path, errno));
  }
  return {};
}

// Whether the system's folders above allow `path` already.
bool SystemAllows(const std::string& path) {
  for (std::string_view folder : kSystemPaths) {
    if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Programs read so far; a server confines one or two, so the first few are kept.
constexpr size_t kProgramsKept = 16;
Mutex programs_mutex;
std::map<std::string, std::shared_ptr<const StartNeeds>> programs_read GUARDED_BY(programs_mutex);

}  // namespace

std::shared_ptr<const StartNeeds> ConfinedProgramNeeds(const std::string& program) {
  static const LibrarySearch search = SystemLibrarySearch();
  {
    MutexLock lock(programs_mutex);
    if (auto known = programs_read.find(program); known != programs_read.end()) {
      return known->second;
    }
  }
  // Read outside the lock; two first confinements of one program both read it, alike.
  auto needs = std::make_shared<const StartNeeds>(ProgramStartNeeds(program, search));
  MutexLock lock(programs_mutex);
  if (programs_read.size() < kProgramsKept) programs_read.emplace(program, needs);
  return needs;
}

Result<int> LandlockVersion() {
  static const Result<int> version = []() -> Result<int> {
    const long got = syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockVersion);
    if (got < 0) return Fail(SystemError("landlock", errno));
    return static_cast<int>(got);
  }();
  return version;
}

Result<File> BuildLandlockRuleset(int version, const std::string& program,
                                  std::span<const std::string> readable_files) {
  RulesetAttributes attributes{};
  size_t size = sizeof attributes.handled_access_fs;
  attributes.handled_access_fs = (version >= 5   ? 1ULL << 16
                                  : version >= 3 ? 1ULL << 15
                                  : version >= 2 ? 1ULL << 14
                                                 : 1ULL << 13) -
                                 1;
  if (version >= 4) {
    // Handled without a rule: no TCP at all.
    attributes.handled_access_net = kBindTcp | kConnectTcp;
    size = offsetof(RulesetAttributes, scoped);
  }
  if (version >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket;
    size = sizeof attributes;
  }
  const long fd = syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
  if (fd < 0) return Fail(SystemError("landlock_create_ruleset", errno));
  File ruleset(static_cast<int>(fd));
  const int id = ruleset.fd();
  for (const char* path : kSystemPaths) {
    if (Status added = AllowPath(id, path, kReadFile | kReadDir | kExecute, false); !added) {
      return Fail(added.error());
    }
  }
  Status added = AllowPath(id, "/dev/null", kReadFile | kWriteFile, false);
  const std::shared_ptr<const StartNeeds> needs = ConfinedProgramNeeds(program);
  for (size_t i = 0; added && i < needs->files.size(); i++) {
    if (!SystemAllows(needs->files[i])) {
      added = AllowPath(id, needs->files[i], kReadFile | kExecute, false);
    }
  }
  for (size_t i = 0; added && i < needs->folders.size(); i++) {
    if (!SystemAllows(needs->folders[i])) {
      added = AllowPath(id, needs->folders[i], kReadFile | kReadDir | kExecute, false);
    }
  }
  for (size_t i = 0; added && i < readable_files.size(); i++) {
    added = AllowPath(id, readable_files[i], kReadFile, true);
  }
  if (!added) return Fail(added.error());
  return ruleset;
}

bool RestrictSelf(int ruleset) {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

}  // namespace base
