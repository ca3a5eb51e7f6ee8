// SPDX-License-Identifier: GPL-3.0-or-later
// Unsigned arithmetic that stops at the largest value instead of wrapping, for sizes worked out
// from outside input: a hostile header cannot make a huge figure look small. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

constexpr uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

constexpr uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  return a != 0 && b > std::numeric_limits<uint64_t>::max() / a
             ? std::numeric_limits<uint64_t>::max()
             : a * b;
}

}  // namespace base
