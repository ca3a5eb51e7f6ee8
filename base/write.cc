// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/write.h"

#include <unistd.h>

#include "base/eintr.h"

namespace base {

// Repeats write from where the last one stopped; size counts the bytes still owed, so zero bytes
// succeed without a call.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* rest = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = RetryOnEintr([&] { return write(fd, rest, size); });
    // Taking nothing ends the loop, which could otherwise spin; bytes already written stay
    // written.
    if (written <= 0) return false;
    rest += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace base
