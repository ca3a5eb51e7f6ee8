// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace base {

// Owns file descriptors through moves, opening and closing, with -1 marking an owner that holds
// none; failed system calls come back as errors carrying errno's reason.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    // Left set, both owners would close the same number, the second time perhaps another file's.
    other.fd_ = -1;
  }
  return *this;
}

// close(2) is not retried on EINTR: Linux releases the descriptor either way.
File::~File() {
  if (fd_ >= 0) close(fd_);
}

Result<File> File::OpenRead(const std::string& path, int extra_flags) {
  const int fd =
      RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd);
}

Error NotRegularFileError(const std::string& path) {
  return Error("Not a regular file for '" + path + "'\n");
}

Status RequireRegularFile(int fd, const std::string& path) {
  struct stat status;
  // Asks about the open descriptor, so the answer holds even if the path is replaced meanwhile.
  if (fstat(fd, &status) != 0) return Fail(PathError("fstat", path, errno));
  if (!S_ISREG(status.st_mode)) return Fail(NotRegularFileError(path));
  return {};
}

}  // namespace base
