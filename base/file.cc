// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace base {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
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

}  // namespace base
