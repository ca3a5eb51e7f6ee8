// SPDX-License-Identifier: GPL-3.0-or-later
// An owned file descriptor, closed exactly once when the owner goes away. Move-only; one owner
// thread at a time.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens read-only and close-on-exec; extra_flags may add O_NONBLOCK and the like.
  // Fails with "open PATH: reason".
  static Result<File> OpenRead(const std::string& path, int extra_flags = 0);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "Not a regular file for 'PATH'" (with its line feed): the refusal of a directory, named pipe,
// device or socket where a file's contents are wanted.
Error NotRegularFileError(const std::string& path);

// Nothing but a regular file may be read where a read could block forever (a named pipe) or
// never end (a device): the refusal above, or "fstat PATH: reason".
Status RequireRegularFile(int fd, const std::string& path);

}  // namespace base
