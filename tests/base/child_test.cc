// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes: captured output, exit statuses and signals, the search path, and the
// descriptors and processes left behind (none).
#include "base/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace base {
namespace {

Result<std::string> Shell(const std::string& script, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", script, "sh"});
  return RunCapture("sh", args);
}

// The output, or the error marked as one, so that a mismatch shows what happened.
std::string OutputOf(const Result<std::string>& result) {
  return result ? *result : "(error: " + result.error().message() + ")";
}

std::string ErrorOf(const Result<std::string>& result) {
  return result ? "(no error; output " + *result + ")" : result.error().message();
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own
}

TEST(RunCaptureTest, CapturesEverythingWrittenToStandardOutput) {
  EXPECT_EQ(OutputOf(Shell("printf 'a\\000b'")), std::string("a\0b", 3));
  EXPECT_EQ(OutputOf(Shell("true")), "");
  // More than a pipe holds, so the output must be read while the child runs.
  Result<std::string> big = Shell("head -c 3000000 /dev/zero");
  ASSERT_TRUE(big) << ErrorOf(big);
  EXPECT_EQ(*big, std::string(3000000, '\0'));
}

TEST(RunCaptureTest, PassesArgumentsUnchangedWithoutAShell) {
  EXPECT_EQ(OutputOf(Shell("printf '%s|' \"$@\"", {"a b", "c'd\"e", "$HOME", "", "*"})),
            "a b|c'd\"e|$HOME||*|");
}

TEST(RunCaptureTest, StandardInputAndErrorAreTheNullDevice) {
  EXPECT_EQ(OutputOf(Shell("echo lost >&2; readlink /proc/$$/fd/0 /proc/$$/fd/2; cat")),
            "/dev/null\n/dev/null\n");
}

TEST(RunCaptureTest, FailedChildrenReadAsTheirStatusOrSignal) {
  const std::pair<std::string, std::string> cases[] = {
      {"echo partial; exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"ulimit -c 0; kill -XCPU $$", "signal: CPU time limit exceeded"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const auto& [script, message] : cases) EXPECT_EQ(ErrorOf(Shell(script)), message) << script;
}

TEST(RunCaptureTest, AWatchSeesWhatTheRunningChildHolds) {
  ChildWatch watch;
  EXPECT_FALSE(watch.ResidentBytes());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread watcher([&] {
    while (!done) {
      if (std::optional<uint64_t> now = watch.ResidentBytes()) most = std::max(most.load(), *now);
      usleep(5'000);
    }
  });
  // 64 MiB written to, then held for a moment.
  ChildLimits limits;
  limits.watch = &watch;
  Result<std::string> ran = RunCapture(
      "python3",
      {"-c", "import time; b = bytearray(64 << 20); print('held', flush=True); time.sleep(0.5)"},
      limits);
  done = true;
  watcher.join();
  ASSERT_TRUE(ran) << ErrorOf(ran);
  EXPECT_EQ(*ran, "held\n");
  EXPECT_GE(most.load(), uint64_t{64} << 20);
  EXPECT_LT(most.load(), uint64_t{256} << 20);
  // Reaped: nothing to ask about any more.
  EXPECT_FALSE(watch.ResidentBytes());
}

TEST(RunCaptureTest, AStoppedWatchKillsItsChildAndItsGroup) {
  // Stopped while it runs, and stopped before it starts.
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before the start" : "stopped while running");
    ChildWatch watch;
    if (before) watch.Stop();
    ChildLimits limits;
    limits.watch = &watch;
    std::thread stopper([&] {
      if (before) return;
      while (!watch.ResidentBytes()) usleep(5'000);
      watch.Stop();
    });
    // Its own child would keep the output open if the group lived on.
    Result<std::string> ran = RunCapture("sh", {"-c", "sleep 1000 & exec sleep 1000"}, limits);
    stopper.join();
    EXPECT_EQ(ErrorOf(ran), "signal: killed");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(RunCaptureTest, AChildPastItsWallClockIsKilled) {
  using namespace std::chrono_literals;
  const std::pair<std::string, std::string> cases[] = {
      // Stalled while its output is open, and after closing it while it runs on.
      {"printf part; exec sleep 1000", "signal: killed"},
      {"exec >&-; exec sleep 1000", "signal: killed"},
      {"printf quick", "(error: none)"},
  };
  for (const auto& [script, message] : cases) {
    const int before = OpenDescriptors();
    Result<std::string> result = RunCapture("sh", {"-c", script}, 300ms);
    EXPECT_EQ(result ? "(error: none)" : result.error().message(), message) << script;
    EXPECT_EQ(OpenDescriptors(), before) << script;
    // Reaped: no child of ours is left, not even a zombie.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << script;
  }
}

// Whether a process is still alive (not gone, not a zombie waiting for its parent).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// The living processes whose group is `group`.
std::vector<pid_t> LivingInGroup(pid_t group) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid > 0 && getpgid(pid) == group && Alive(pid)) found.push_back(pid);
  }
  closedir(dir);
  return found;
}

// Gives SIGKILL a moment to land, then lists what is left.
std::vector<pid_t> LeftInGroup(pid_t group) {
  std::vector<pid_t> left = LivingInGroup(group);
  for (int i = 0; i < 200 && !left.empty(); i++) {
    usleep(10'000);
    left = LivingInGroup(group);
  }
  return left;
}

TEST(RunCaptureTest, OutputPastTheCapKillsTheChild) {
  const struct {
    size_t cap;
    const char* script;
    const char* expected;
  } cases[] = {
      {100000, "head -c 100000 /dev/zero", "100000 bytes"},
      {100000, "head -c 100001 /dev/zero", "signal: killed"},
      // Endless, and nothing else would stop it: there is no wall clock.
      {100000, "exec cat /dev/zero", "signal: killed"},
      {100000, "yes", "signal: killed"},
      {0, "true", "0 bytes"},
      {0, "printf x", "signal: killed"},
      {SIZE_MAX, "head -c 300000 /dev/zero", "300000 bytes"},
  };
  for (const auto& c : cases) {
    ChildLimits limits;
    limits.output_cap = c.cap;
    Result<std::string> result = RunCapture("sh", {"-c", c.script}, limits);
    EXPECT_EQ(result ? std::to_string(result->size()) + " bytes" : result.error().message(),
              c.expected)
        << c.script;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.script;
  }
}

TEST(RunCaptureTest, WhatTheChildStartedGoesWithIt) {
  using namespace std::chrono_literals;
  testsupport::TempDir scratch{"ostrel-child"};
  const std::string pids = scratch.path() + "/pids";
  // Each script notes its own pid (its group) and a sleeping grandchild's before it goes on.
  const std::string note = "sleep 1000 >/dev/null & echo $$ $! > \"$1\"; ";
  const auto with = [](auto set) {
    ChildLimits limits;
    set(limits);
    return limits;
  };
  const struct {
    std::string script;
    ChildLimits limits;
    const char* expected;
  } cases[] = {
      {note + "exec sleep 1000", with([](ChildLimits& l) { l.wall_clock = 300ms; }),
       "signal: killed"},
      {note + "exec yes", with([](ChildLimits& l) { l.output_cap = 1000; }), "signal: killed"},
      // Grows past its memory while writing nothing.
      {note + "exec python3 -c 'import time; b = bytearray(256 << 20); time.sleep(1000)'",
       with([](ChildLimits& l) { l.resident_cap = uint64_t{64} << 20; }),
       "child needed more memory than it was allowed"},
      {note + "echo done", {}, "done\n"},
      {note + "exit 4", {}, "exit status 4"},
  };
  for (const auto& c : cases) {
    Result<std::string> result = RunCapture("sh", {"-c", c.script, "sh", pids}, c.limits);
    EXPECT_EQ(result ? *result : result.error().message(), c.expected) << c.script;
    pid_t group = 0;
    pid_t grandchild = 0;
    std::ifstream(pids) >> group >> grandchild;
    ASSERT_GT(grandchild, 0) << c.script;
    EXPECT_EQ(LeftInGroup(group), std::vector<pid_t>{}) << c.script;
    EXPECT_FALSE(Alive(grandchild)) << c.script;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.script;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Collects endless output in an address space that soon fills, and says what came of it.
void CollectIntoTooLittleMemory() {
  const rlimit small{512 << 20, 512 << 20};
  setrlimit(RLIMIT_AS, &small);
  Result<std::string> result = RunCapture("sh", {"-c", "exec cat /dev/zero"});
  const bool reaped = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  fprintf(stderr, "%s%s", ErrorOf(result).c_str(), reaped ? "" : " (child left)");
  _exit(0);
}

TEST(RunCaptureDeathTest, AllocationFailureWhileCollectingIsTheCallsError) {
  // In a process of its own, so that the small address space is its alone.
  EXPECT_EXIT(CollectIntoTooLittleMemory(), testing::ExitedWithCode(0),
              "^read: cannot allocate memory$");
}
#endif

TEST(RunCaptureTest, ConfinedChildrenReadTheirFilesAlone) {
  if (Status available = ConfinementAvailable(); !available) {
    GTEST_SKIP() << "no Landlock here: " << available.error().message();
  }
  testsupport::TempDir scratch{"ostrel-child"};
  const std::string dir = scratch.path();
  for (const char* name : {"/granted", "/other"}) std::ofstream(dir + name) << name + 1;
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  std::ofstream(dir + "/folder/inside") << "inside";
  const std::string script = R"(for f in "$@"; do cat "$f" 2>/dev/null || printf '%s' -; done
                                 true > "$1.new" 2>/dev/null || printf ' nowrite')";
  const struct {
    std::vector<std::string> readable;
    std::string expected;
  } cases[] = {
      {{dir + "/granted"}, "granted-- nowrite"},
      {{dir + "/granted", dir + "/other"}, "grantedother- nowrite"},
      // A folder named as a file opens nothing beneath it.
      {{dir + "/folder"}, "--- nowrite"},
  };
  for (const auto& c : cases) {
    ChildLimits limits;
    limits.confinement = Confinement{c.readable};
    Result<std::string> result = RunCapture(
        "sh", {"-c", script, "sh", dir + "/granted", dir + "/other", dir + "/folder/inside"},
        limits);
    EXPECT_EQ(OutputOf(result), c.expected) << c.readable.size();
  }
  // Unconfined, the same script reads and writes all.
  EXPECT_EQ(OutputOf(RunCapture("sh", {"-c", script, "sh", dir + "/granted", dir + "/other",
                                       dir + "/folder/inside"})),
            "grantedotherinside");
}

TEST(RunCaptureTest, ChildrenGetTheSoftDescriptorLimitBack) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  // A soft limit below the hard one, as a service manager leaves it.
  const rlim_t soft = std::min<rlim_t>(saved.rlim_max / 2, 1000);
  rlimit lowered{soft, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(RaiseDescriptorLimit());
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(OutputOf(Shell("ulimit -Sn; ulimit -Hn")),
            std::to_string(soft) + "\n" + std::to_string(saved.rlim_max) + "\n");
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RunCaptureTest, SignalsStartWithTheirDefaultActions) {
  // An ignored SIGPIPE in this process must not carry over into the child.
  struct sigaction ignore = {};
  struct sigaction saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  const Result<std::string> got = Shell("kill -PIPE $$");
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(ErrorOf(got), "signal: broken pipe");
}

TEST(RunCaptureTest, LeaksNoDescriptorIntoTheChild) {
  // The trailing "true" keeps the shell alive while ls lists the shell's descriptors.
  EXPECT_EQ(OutputOf(Shell("ls /proc/$$/fd; true")), "0\n1\n2\n");
}

TEST(RunCaptureTest, LeavesNoDescriptorOrProcessBehind) {
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; i++) {
    EXPECT_TRUE(Shell("echo x"));
    EXPECT_FALSE(Shell("exit 1"));
    EXPECT_FALSE(Shell("kill -KILL $$"));
    EXPECT_FALSE(RunCapture("ostrel-test-no-such-program", {}));
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCaptureTest, RunsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; i++) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(OutputOf(Shell("echo \"$1\"; ls /proc/$$/fd", {tag})), tag + "\n0\n1\n2\n");
        EXPECT_EQ(ErrorOf(Shell("exit $1", {std::to_string(t + 1)})),
                  "exit status " + std::to_string(t + 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// A scratch directory and a PATH of the test's choosing, both undone afterwards.
class SearchPathTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/plain", "/tools", "/tools/sub"}) {
      ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
    }
    MakeFile("/plain/tool", "#!/bin/sh\necho plain\n", 0644);  // not executable
    MakeFile("/tools/tool", "#!/bin/sh\necho \"tools $1\"\n", 0755);
    MakeFile("/tools/garbage",
             "\x7f"
             "ELF? no\n",
             0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
  }

  void TearDown() override { EXPECT_EQ(chdir(saved_cwd_.c_str()), 0); }

  void MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  testsupport::TempDir scratch_{"ostrel-child"};
  const std::string dir_ = scratch_.path();
  std::string saved_cwd_;
  testsupport::ScopedEnv path_{"PATH"};
};

TEST_F(SearchPathTest, TakesTheFirstExecutableRegularFile) {
  // The directory named tool/sub and the non-executable file come first and are passed over.
  ASSERT_EQ(mkdir((dir_ + "/plain/sub").c_str(), 0755), 0);
  setenv("PATH", (dir_ + "/missing:" + dir_ + "/plain:" + dir_ + "/tools").c_str(), 1);
  EXPECT_EQ(OutputOf(LookPath("tool")), dir_ + "/tools/tool");
  EXPECT_EQ(ErrorOf(LookPath("sub")), "exec: \"sub\": executable file not found in $PATH");
  EXPECT_EQ(OutputOf(RunCapture("tool", {"x y"})), "tools x y\n");
}

TEST_F(SearchPathTest, AnEmptyElementIsTheCurrentDirectory) {
  ASSERT_EQ(chdir((dir_ + "/tools").c_str()), 0);
  for (const char* path : {"", ":/nonexistent", "/nonexistent:", "/nonexistent::/x"}) {
    setenv("PATH", path, 1);
    if (*path == '\0') {
      EXPECT_FALSE(LookPath("tool")) << "an empty PATH has no elements";
    } else {
      EXPECT_EQ(OutputOf(LookPath("tool")), "tool") << path;
    }
  }
}

TEST_F(SearchPathTest, MissingProgramsAndUnsetPath) {
  setenv("PATH", (dir_ + "/plain").c_str(), 1);
  EXPECT_EQ(ErrorOf(RunCapture("tool", {})), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(ErrorOf(RunCapture("ffmpeg", {})),
            "exec: \"ffmpeg\": executable file not found in $PATH");
  unsetenv("PATH");
  EXPECT_EQ(ErrorOf(LookPath("sh")), "exec: \"sh\": executable file not found in $PATH");
  // A name holding a slash is used as it is.
  EXPECT_EQ(OutputOf(LookPath("/bin/sh")), "/bin/sh");
}

TEST_F(SearchPathTest, NamesWithASlashAreCheckedDirectly) {
  EXPECT_EQ(OutputOf(LookPath(dir_ + "/tools/tool")), dir_ + "/tools/tool");
  EXPECT_EQ(ErrorOf(LookPath(dir_ + "/plain/tool")),
            "exec: \"" + dir_ + "/plain/tool\": permission denied");
  EXPECT_EQ(ErrorOf(LookPath(dir_ + "/tools")), "exec: \"" + dir_ + "/tools\": is a directory");
  EXPECT_EQ(ErrorOf(LookPath(dir_ + "/none")),
            "exec: \"" + dir_ + "/none\": stat " + dir_ + "/none: no such file or directory");
  ASSERT_EQ(chdir((dir_ + "/tools").c_str()), 0);
  EXPECT_EQ(OutputOf(RunCapture("./tool", {"here"})), "tools here\n");
}

TEST_F(SearchPathTest, AFileThatCannotBeStartedGivesTheStartError) {
  const std::string path = dir_ + "/tools/garbage";
  EXPECT_EQ(ErrorOf(RunCapture(path, {})), "fork/exec " + path + ": exec format error");
}

}  // namespace
}  // namespace base
