// SPDX-License-Identifier: GPL-3.0-or-later
// Saturating sums and products at the edges where wrapping would begin.
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

// Checks that unsigned 64-bit sums and products are exact up to the largest value and stay there
// once the true result is larger.
constexpr uint64_t kMax = UINT64_MAX;

// The sum kMax - 1 + 1 reaches the limit exactly; adding 2 instead would wrap to 0.
TEST(SaturatingTest, AddStopsAtTheLargestValue) {
  struct Case {
    uint64_t a, b, sum;
  } cases[] = {
      {0, 0, 0},           {2, 3, 5},       {kMax - 1, 1, kMax}, {kMax, 0, kMax},
      {kMax - 1, 2, kMax}, {1, kMax, kMax}, {kMax, kMax, kMax},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(SaturatingAdd(test.a, test.b), test.sum) << test.a << " + " << test.b;
  }
}

TEST(SaturatingTest, MultiplyStopsAtTheLargestValue) {
  // kMax is odd, so kMax / 2 doubled is kMax - 1. It divides by 3, so (kMax / 3 + 1) * 3 is kMax +
  // 3, which would wrap to 2.
  constexpr uint64_t k2to32 = uint64_t{1} << 32;
  struct Case {
    uint64_t a, b, product;
  } cases[] = {
      {0, kMax, 0},
      {kMax, 0, 0},
      {1, kMax, kMax},
      {k2to32 - 1, k2to32 - 1, 18446744065119617025u},  // just below: exact
      {k2to32, k2to32, kMax},                           // 2^64: one past
      {kMax / 2, 2, kMax - 1},
      {kMax / 3 + 1, 3, kMax},
      {kMax / 2 + 1, 2, kMax},
      {65535, 65535, 4294836225},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(SaturatingMultiply(test.a, test.b), test.product) << test.a << " * " << test.b;
  }
}

}  // namespace
}  // namespace base
