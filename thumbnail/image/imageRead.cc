// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/imageRead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/error.h"

namespace thumbnail {

// Serves reads from one buffer whose unread bytes lie between start_ and end_; when the two are
// equal it is empty and the next call goes to the descriptor. Read and Fill share these offsets,
// so calls to either go on where the last one stopped. Both get their bytes through ReadSome,
// which keeps the errno that ErrorText puts into words.
std::string FdReader::ErrorText() const { return "read: " + base::ErrnoText(error_); }

ptrdiff_t FdReader::ReadSome(uint8_t* dst, size_t n) {
  ssize_t got = base::RetryOnEintr([&] { return ::read(fd_, dst, n); });
  if (got < 0) error_ = errno;
  return got;
}

ptrdiff_t FdReader::Read(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      // Large requests go straight to the destination; small ones through the buffer.
      if (n - done >= buffer_.size()) {
        // The buffer is empty here, so going around it keeps the bytes in file order.
        ptrdiff_t got = ReadSome(dst + done, n - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
        continue;
      }
      ptrdiff_t got = ReadSome(buffer_.data(), buffer_.size());
      if (got < 0) return -1;
      if (got == 0) break;
      start_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t take = std::min(n - done, end_ - start_);
    std::memcpy(dst + done, buffer_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return static_cast<ptrdiff_t>(done);
}

ptrdiff_t FdReader::Fill(const uint8_t** data) {
  if (start_ == end_) {
    ptrdiff_t got = ReadSome(buffer_.data(), buffer_.size());
    if (got <= 0) return got;
    start_ = 0;
    end_ = static_cast<size_t>(got);
  }
  *data = buffer_.data() + start_;
  ptrdiff_t count = static_cast<ptrdiff_t>(end_ - start_);
  // Marks the whole buffer consumed; the exposed bytes stay in place until a later call refills
  // it.
  start_ = end_;
  return count;
}

}  // namespace thumbnail
