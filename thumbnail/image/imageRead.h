// SPDX-License-Identifier: GPL-3.0-or-later
// Buffered reading from a borrowed file descriptor, for the decoders' read callbacks. The
// descriptor is never closed here. One reader per decoder, used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace thumbnail {

class FdReader {
 public:
  explicit FdReader(int fd, size_t buffer_size = 64 * 1024) : fd_(fd), buffer_(buffer_size) {}

  // Copies up to n bytes into dst; fewer only at the end of the file. -1 on a read error, with
  // its errno in error().
  ptrdiff_t Read(uint8_t* dst, size_t n);

  // Refills the internal buffer with the next bytes of the file and exposes them; returns their
  // count, 0 at the end of the file and -1 on a read error. For sources that consume in place.
  ptrdiff_t Fill(const uint8_t** data);

  int error() const { return error_; }
  // The decoders' text for the last read error: "read: " and the system's reason.
  std::string ErrorText() const;

 private:
  ptrdiff_t ReadSome(uint8_t* dst, size_t n);

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0, end_ = 0;
  int error_ = 0;
};

}  // namespace thumbnail
