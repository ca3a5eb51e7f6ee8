// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/eintr.h"
#include "base/file.h"
#include "base/paths.h"
#include "base/quote.h"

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

// The owned pieces of posix_spawn's configuration, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and error on the null device, standard output into the pipe, no other
  // descriptor; signals start unblocked and with their default actions, whatever this process
  // ignores.
  int Prepare(int null_device, int pipe_write) {
    if (!actions_ok_ || !attributes_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = posix_spawn_file_actions_adddup2(&actions_, null_device, STDIN_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions_, pipe_write, STDOUT_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions_, null_device, STDERR_FILENO);
    // Nothing else reaches the child, even descriptors that other code opened without
    // close-on-exec (sockets of other connections, say).
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (!error) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (!error) {
      error =
          posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

// The signal names of a failed child's message, as the system's messages spell them.
std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

// Waits for the child's end, however many signals interrupt the wait.
Result<int> WaitFor(pid_t child) {
  int status = 0;
  if (RetryOnEintr([&] { return waitpid(child, &status, 0); }) < 0) {
    return Fail(SystemError("wait", errno));
  }
  return status;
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

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline for poll(2): -1 without one, 0 once it has passed.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Everything the child writes until it closes its end; the read error's number otherwise, or
// ETIME when the deadline passes first.
int ReadToEnd(int fd, std::string& out, const std::optional<Clock::time_point>& deadline) {
  constexpr size_t kChunk = 64 * 1024;
  while (true) {
    if (deadline) {
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, PollTimeout(deadline));
      if (polled < 0 && errno != EINTR) return errno;
      if (polled == 0 && Clock::now() >= *deadline) return ETIME;
      if (polled <= 0) continue;
    }
    const size_t had = out.size();
    out.resize(had + kChunk);
    const ssize_t got = RetryOnEintr([&] { return read(fd, out.data() + had, kChunk); });
    out.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0) return 0;
    if (got < 0) return errno;
  }
}

// Whether the child ended before the deadline; a child that closed its output but runs on is
// still held to it.
bool EndsBefore(pid_t child, const Clock::time_point& deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the child to WaitFor, which collects its status.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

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
                               std::optional<std::chrono::milliseconds> wallClock) {
  Result<std::string> path = LookPath(name);
  if (!path) return Fail(path.error());

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Fail(SystemError("pipe2", errno));
  File read_end(ends[0]);
  Result<File> write_end = AboveStandardStreams(File(ends[1]));
  if (!write_end) return Fail(write_end.error());
  Result<File> null_device = OpenNullDevice();
  if (!null_device) return Fail(null_device.error());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  pid_t child = -1;
  int error = setup.Prepare(null_device->fd(), write_end->fd());
  if (!error) {
    error = posix_spawn(&child, path->c_str(), setup.actions(), setup.attributes(), argv.data(),
                        environ);
  }
  // The child holds its own copies now; only our read end stays open, so EOF comes when the
  // child (and anything it started) closes standard output.
  *write_end = File();
  *null_device = File();
  if (error) return Fail(SystemError("fork/exec " + *path, error));

  std::optional<Clock::time_point> deadline;
  if (wallClock) deadline = Clock::now() + *wallClock;
  std::string output;
  int read_error = ReadToEnd(read_end.fd(), output, deadline);
  const bool overtime =
      read_error == ETIME || (!read_error && deadline && !EndsBefore(child, *deadline));
  if (read_error || overtime) kill(child, SIGKILL);
  const Result<int> status = WaitFor(child);
  // Killed for its time, whatever became of it meanwhile.
  if (overtime) return Fail("signal: " + SignalName(SIGKILL));
  if (read_error) return Fail(SystemError("read", read_error));
  if (!status) return Fail(status.error());
  Status outcome = ExitOutcome(*status);
  if (!outcome) return Fail(outcome.error());
  return output;
}

}  // namespace base
