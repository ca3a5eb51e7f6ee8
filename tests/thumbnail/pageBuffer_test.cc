// SPDX-License-Identifier: GPL-3.0-or-later
// Large buffers given back are taken again by the next need of about their size, within the
// count and bytes kept; zeroed buffers are always new.
#include "thumbnail/image/pageBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace thumbnail {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(PageBufferTest, AGivenBackMappingServesTheNextOfAboutItsSize) {
  ReleaseKeptPages();
  uint8_t* first = nullptr;
  {
    PageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(3 * kMiB + 123, false));
    first = buffer.data();
    std::memset(buffer.data(), 0x5A, buffer.size());
  }
  EXPECT_EQ(KeptPageMappings(), 1u);
  {
    // Far smaller: a mapping of its own.
    PageBuffer small;
    ASSERT_TRUE(small.Allocate(kMiB / 4, false));
    EXPECT_NE(small.data(), first);
  }
  PageBuffer again;
  ASSERT_TRUE(again.Allocate(3 * kMiB + 4000, false));
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.size(), 3 * kMiB + 4000);
  // Writable throughout, whatever it held.
  std::memset(again.data(), 0x33, again.size());
  EXPECT_EQ(again.data()[again.size() - 1], 0x33);
}

TEST(PageBufferTest, ZeroedBuffersAreNewAndKeptOnesAreBounded) {
  ReleaseKeptPages();
  {
    PageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(2 * kMiB, false));
    std::memset(buffer.data(), 0xFF, buffer.size());
  }
  PageBuffer zeroed;
  ASSERT_TRUE(zeroed.Allocate(2 * kMiB, true));
  for (size_t i = 0; i < zeroed.size(); i += 4096) ASSERT_EQ(zeroed.data()[i], 0) << i;
  zeroed.Free();
  // At most four kept at once, and never more than 32 MiB.
  {
    std::vector<PageBuffer> buffers(6);
    for (PageBuffer& buffer : buffers) ASSERT_TRUE(buffer.Allocate(kMiB, false));
  }
  EXPECT_EQ(KeptPageMappings(), 4u);
  ReleaseKeptPages();
  {
    std::vector<PageBuffer> buffers(3);
    for (PageBuffer& buffer : buffers) ASSERT_TRUE(buffer.Allocate(12 * kMiB, false));
  }
  EXPECT_EQ(KeptPageMappings(), 2u);
  ReleaseKeptPages();
  EXPECT_EQ(KeptPageMappings(), 0u);
}

}  // namespace
}  // namespace thumbnail
