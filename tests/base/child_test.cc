// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes: captured output, exit statuses and signals, the search path, and the
// descriptors and processes left behind (none).
#include "base/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
