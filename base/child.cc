// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/eintr.h"
#include "base/file.h"
#include "base/landlock.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/signalName.h"

extern char** environ;

namespace base {

namespace {

Error ExecError(const std::string& name, std::string_view reason) {
  return Error("exec: " + Quote(name) + ": " + std::string(reason));
}

// A regular file with an execute bit that access(2) lets us run; otherwise the reason.
Status CheckExecutable(const std::string& path) {
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return Fail(ErrnoText(EISDIR));
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0 || access(path.c_str(), X_OK) != 0) {
    return Fail(ErrnoText(EACCES));
  }
  return {};
}

// Keeps a descriptor clear of 0, 1 and 2, so that wiring the child's standard streams cannot
// overwrite it when the parent runs with one of them closed.
Result<File> AboveStandardStreams(File file) {
  if (file.fd() > STDERR_FILENO) return file;
  const int moved = fcntl(file.fd(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail(SystemError("fcntl", errno));
  return File(moved);
}

// Read-write, since the child's standard error is written to it.
Result<File> OpenNullDevice() {
  const int fd = RetryOnEintr([] { return open("/dev/null", O_RDWR | O_CLOEXEC); });
  if (fd < 0) return Fail(PathError("open", "/dev/null", errno));
  return AboveStandardStreams(File(fd));
}

// The soft descriptor limit that children get back, or -1 while this process has not raised it.
std::atomic<int64_t> child_descriptor_limit{-1};

// What the child does between fork and exec, and the step that failed if it reports.
enum class StartStep : int { kExec, kStreams, kGroup, kLimit, kConfine };

struct StartReport {
  StartStep step;
  int error;
};

// Everything the child needs, prepared by the parent: after fork the child only makes system
// calls, since another thread may have held any lock at the moment of the fork.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int null_device;
  int output;
  int report;
  int ruleset;  // -1: unconfined
  bool restore_limit;
  rlimit descriptor_limit;
};

[[noreturn]] void ReportAndExit(int report_fd, StartStep step) {
  const StartReport report{step, errno};
  [[maybe_unused]] const ssize_t written = write(report_fd, &report, sizeof report);
  _exit(127);
}

[[noreturn]] void StartChild(const ChildStart& start) {
  auto fail = [&](StartStep step) { ReportAndExit(start.report, step); };
  if (dup2(start.null_device, STDIN_FILENO) < 0 || dup2(start.output, STDOUT_FILENO) < 0 ||
      dup2(start.null_device, STDERR_FILENO) < 0) {
    fail(StartStep::kStreams);
  }
  // Signals start with their default actions, whatever this process ignores.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; signal_number++) {
    sigaction(signal_number, &default_action, nullptr);
  }
  // A group of its own, so that whatever it starts is killed with it.
  if (setpgid(0, 0) != 0) fail(StartStep::kGroup);
  if (start.restore_limit && setrlimit(RLIMIT_NOFILE, &start.descriptor_limit) != 0) {
    fail(StartStep::kLimit);
  }
  if (start.ruleset >= 0 && !RestrictSelf(start.ruleset)) fail(StartStep::kConfine);
  // Nothing else reaches the program, even descriptors that other code opened without
  // close-on-exec (sockets of other connections, say). The report stays open until exec.
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur; fd++) {
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(start.path, start.argv, start.envp);
  ReportAndExit(start.report, StartStep::kExec);
}

Error StartError(const std::string& path, const StartReport& report) {
  switch (report.step) {
    case StartStep::kExec:
      return SystemError("fork/exec " + path, report.error);
    case StartStep::kStreams:
      return SystemError("dup2", report.error);
    case StartStep::kGroup:
      return SystemError("setpgid", report.error);
    case StartStep::kLimit:
      return SystemError("setrlimit", report.error);
    case StartStep::kConfine:
      return SystemError("landlock_restrict_self", report.error);
  }
  return SystemError("fork/exec " + path, report.error);
}

Status ExitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return Fail(std::move(message));
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

// The /proc statm of a process that is not yet reaped, to be read with ResidentBytesIn.
Result<File> OpenStatm(pid_t pid) {
  return File::OpenRead("/proc/" + std::to_string(pid) + "/statm");
}

// The resident memory in bytes that an open statm tells now: its second field counts resident
// pages. Read from its start each time, so that one descriptor serves every look.
std::optional<uint64_t> ResidentBytesIn(const File& statm) {
  char text[128];
  const ssize_t got = RetryOnEintr([&] { return pread(statm.fd(), text, sizeof text - 1, 0); });
  if (got <= 0) return std::nullopt;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  text[got] = '\0';
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || resident > UINT64_MAX / static_cast<uint64_t>(page)) return std::nullopt;
  return resident * static_cast<uint64_t>(page);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline for poll(2): -1 without one, 0 once it has passed.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// How collecting a child's output ended.
struct Collected {
  int read_error = 0;
  bool overtime = false;
  bool over_cap = false;
  bool out_of_memory = false;
  bool over_resident_cap = false;
};

// What Collect holds the child to besides its output.
struct CollectLimits {
  std::optional<Clock::time_point> deadline;
  std::optional<size_t> output_cap;
  std::optional<uint64_t> resident_cap;
  pid_t pid = 0;
};

// Everything the child writes until it closes its end, unless the deadline passes first, the
// output grows past its cap, the child's memory grows past its cap, a read fails or the buffer
// cannot grow.
Collected Collect(int fd, std::string& out, const CollectLimits& limits) {
  constexpr size_t kChunk = 64 * 1024;
  const std::optional<size_t>& cap = limits.output_cap;
  Collected collected;
  std::optional<Clock::time_point> next_check;
  Result<File> statm = Fail("no resident cap");
  if (limits.resident_cap) {
    statm = OpenStatm(limits.pid);
    if (statm) next_check = Clock::now();
  }
  while (true) {
    if (next_check && Clock::now() >= *next_check) {
      const std::optional<uint64_t> resident = ResidentBytesIn(*statm);
      if (resident && *resident > *limits.resident_cap) {
        collected.over_resident_cap = true;
        return collected;
      }
      next_check = Clock::now() + kResidentPoll;
    }
    if (limits.deadline || next_check) {
      const std::optional<Clock::time_point> wake =
          !next_check ? limits.deadline
                      : std::min(limits.deadline.value_or(Clock::time_point::max()), *next_check);
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, PollTimeout(wake));
      if (polled < 0 && errno != EINTR) {
        collected.read_error = errno;
        return collected;
      }
      if (polled == 0 && limits.deadline && Clock::now() >= *limits.deadline) {
        collected.overtime = true;
        return collected;
      }
      if (polled <= 0) continue;
    }
    const size_t had = out.size();
    // One byte past the cap is enough to know that it was passed.
    size_t room = kChunk;
    if (cap && *cap - std::min(*cap, had) < kChunk) room = *cap - std::min(*cap, had) + 1;
    try {
      out.resize(had + room);
    } catch (const std::bad_alloc&) {
      collected.out_of_memory = true;
      return collected;
    }
    const ssize_t got = RetryOnEintr([&] { return read(fd, out.data() + had, room); });
    out.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0) return collected;
    if (got < 0) {
      collected.read_error = errno;
      return collected;
    }
    if (cap && out.size() > *cap) {
      collected.over_cap = true;
      return collected;
    }
  }
}

// The child's process group, and the child itself in case it left the group.
void KillChildGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// A started child and its process group. Whatever way the caller leaves, the group is killed
// and the child waited for; the group is killed while the child is not yet reaped, so that its
// number cannot have passed to another process.
class ChildGroup {
 public:
  ChildGroup(pid_t pid, ChildWatch* watch) : pid_(pid), watch_(watch) {
    if (watch_ != nullptr) watch_->Watch(pid_);
  }
  ~ChildGroup() {
    if (reaped_) return;
    KillGroup();
    [[maybe_unused]] Result<int> status = Reap();
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  void KillGroup() { KillChildGroup(pid_); }

  // Whether the child ended before the deadline (or ends at all, without one); a child that
  // closed its output but runs on is still held to it. The child stays to be reaped.
  bool EndsBefore(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
      siginfo_t info{};
      return RetryOnEintr([&] {
               return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
             }) == 0;
    }
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return true;
      }
      if (Clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  // Waits for the child's end, however many signals interrupt the wait, and collects it.
  Result<int> Reap() {
    if (watch_ != nullptr) watch_->Watch(0);
    int status = 0;
    const pid_t got = RetryOnEintr([&] { return waitpid(pid_, &status, 0); });
    reaped_ = true;
    if (got < 0) return Fail(SystemError("wait", errno));
    return status;
  }

 private:
  const pid_t pid_;
  ChildWatch* const watch_;
  bool reaped_ = false;
};

// Blocks every signal in this thread for as long as it lives, so that a child between fork and
// exec never runs this process's handlers.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                        const ChildLimits& limits) {
  Result<std::string> path = LookPath(name);
  if (!path) return Fail(path.error());

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Fail(SystemError("pipe2", errno));
  File read_end(ends[0]);
  Result<File> write_end = AboveStandardStreams(File(ends[1]));
  if (!write_end) return Fail(write_end.error());
  // The child's report of a failed start; end of file means its program runs.
  if (pipe2(ends, O_CLOEXEC) != 0) return Fail(SystemError("pipe2", errno));
  File report_read(ends[0]);
  Result<File> report_write = AboveStandardStreams(File(ends[1]));
  if (!report_write) return Fail(report_write.error());
  Result<File> null_device = OpenNullDevice();
  if (!null_device) return Fail(null_device.error());

  File ruleset;
  if (limits.confinement) {
    // Without Landlock the child runs unconfined; the program says so once at its start.
    if (Result<int> version = LandlockVersion()) {
      Result<File> built =
          BuildLandlockRuleset(*version, *path, limits.confinement->readable_files);
      if (built) built = AboveStandardStreams(*std::move(built));
      if (!built) return Fail(built.error());
      ruleset = std::move(*built);
    }
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ChildStart start{path->c_str(),      argv.data(),  environ, null_device->fd(), write_end->fd(),
                   report_write->fd(), ruleset.fd(), false,   rlimit{}};
  if (const int64_t soft = child_descriptor_limit.load(); soft >= 0) {
    rlimit current{};
    if (getrlimit(RLIMIT_NOFILE, &current) == 0) {
      start.restore_limit = true;
      start.descriptor_limit = {static_cast<rlim_t>(soft), current.rlim_max};
    }
  }

  pid_t pid = -1;
  int fork_error = 0;
  {
    SignalsBlocked blocked;
    pid = fork();
    if (pid == 0) StartChild(start);
    fork_error = errno;
    // Also here, so that the group exists before this thread could ever signal it.
    if (pid > 0) setpgid(pid, pid);
  }
  if (pid < 0) return Fail(SystemError("fork/exec " + *path, fork_error));
  ChildGroup child(pid, limits.watch);

  // The child holds its own copies now; only our read ends stay open, so end of file comes
  // when the child (and anything it started) closes standard output.
  *write_end = File();
  *report_write = File();
  *null_device = File();
  ruleset = File();
  StartReport report{};
  const ssize_t reported =
      RetryOnEintr([&] { return read(report_read.fd(), &report, sizeof report); });
  if (reported == static_cast<ssize_t>(sizeof report)) {
    [[maybe_unused]] Result<int> status = child.Reap();
    return Fail(StartError(*path, report));
  }

  std::optional<Clock::time_point> deadline;
  if (limits.wall_clock) deadline = Clock::now() + *limits.wall_clock;
  std::string output;
  const Collected collected = Collect(
      read_end.fd(), output, CollectLimits{deadline, limits.output_cap, limits.resident_cap, pid});
  const bool stopped = collected.overtime || collected.over_cap || collected.read_error != 0 ||
                       collected.out_of_memory || collected.over_resident_cap;
  const bool overtime = collected.overtime || (!stopped && !child.EndsBefore(deadline));
  // Whatever it started and left behind goes with it.
  child.KillGroup();
  const Result<int> status = child.Reap();
  // Killed for its time or its size, whatever became of it meanwhile.
  if (overtime || collected.over_cap) return Fail("signal: " + SignalName(SIGKILL));
  if (collected.over_resident_cap) return Fail(ErrChildOverMemory);
  if (collected.out_of_memory) return Fail(SystemError("read", ENOMEM));
  if (collected.read_error) return Fail(SystemError("read", collected.read_error));
  if (!status) return Fail(status.error());
  Status outcome = ExitOutcome(*status);
  if (!outcome) return Fail(outcome.error());
  return output;
}

}  // namespace

const Error ErrChildOverMemory("child needed more memory than it was allowed");

std::optional<uint64_t> ChildWatch::ResidentBytes() const {
  MutexLock lock(mutex_);
  if (pid_ <= 0) return std::nullopt;
  Result<File> statm = OpenStatm(pid_);
  if (!statm) return std::nullopt;
  return ResidentBytesIn(*statm);
}

void ChildWatch::Stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  if (pid_ > 0) KillChildGroup(pid_);
}

void ChildWatch::Watch(pid_t pid) {
  MutexLock lock(mutex_);
  pid_ = pid;
  if (stopped_ && pid_ > 0) KillChildGroup(pid_);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    Status usable = CheckExecutable(name);
    if (!usable) return Fail(ExecError(name, usable.error().message()));
    return name;
  }
  const char* search = getenv("PATH");
  const std::string_view list = search != nullptr ? search : "";
  // Elements are separated by ":"; an empty one, wherever it stands, is the current directory.
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view directory = list.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::string candidate = Join(directory, name);
    if (CheckExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(ExecError(name, "executable file not found in $PATH"));
}

Result<std::string> RunCapture(const std::string& name, const std::vector<std::string>& args,
                               const ChildLimits& limits) {
  try {
    return Run(name, args, limits);
  } catch (const std::bad_alloc&) {
    // Any child started is killed and reaped by then.
    return Fail(ErrnoText(ENOMEM));
  }
}

Result<std::string> RunCapture(const std::string& name, const std::vector<std::string>& args,
                               std::optional<std::chrono::milliseconds> wallClock) {
  return RunCapture(name, args,
                    ChildLimits{wallClock, std::nullopt, std::nullopt, nullptr, std::nullopt});
}

Status ConfinementAvailable() {
  Result<int> version = LandlockVersion();
  if (!version) return Fail(version.error());
  return {};
}

Status RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SystemError("getrlimit", errno));
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SystemError("setrlimit", errno));
  // Only the first raise knows the limit children should have.
  int64_t unset = -1;
  child_descriptor_limit.compare_exchange_strong(unset, static_cast<int64_t>(original));
  return {};
}

}  // namespace base
