// SPDX-License-Identifier: GPL-3.0-or-later
// Retrying a system call that a signal interrupts: RetryOnEintr([&] { return read(fd, p, n); }).
// Stateless; safe from any thread.
#pragma once

#include <cerrno>

namespace base {

// Calls `call` again for as long as it fails with -1 and errno EINTR; returns its last result.
// Not for close(2): Linux releases the descriptor even when close is interrupted.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace base
