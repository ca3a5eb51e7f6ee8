// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a whole buffer to a descriptor, however many short or interrupted writes it takes.
// Stateless; safe from any thread (concurrent writers to one descriptor may interleave).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Writes all `size` bytes unless the descriptor fails or takes nothing; true when all went.
bool WriteAll(int fd, const void* data, size_t size);

inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text.data(), text.size());
}

}  // namespace base
