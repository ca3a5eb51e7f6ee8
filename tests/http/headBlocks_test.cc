// SPDX-License-Identifier: GPL-3.0-or-later
// The blocks kept for large request heads: reused by the next head of their size, never more
// than the bound kept, small ones never kept, all given back on demand.
#include "http/headBlocks.h"

#include <gtest/gtest.h>

#include <vector>

namespace http {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(HeadBlocks, AFreedLargeBlockIsTheNextOneOfItsSize) {
  const size_t kept = KeptHeadBytes();
  void* first = TakeHeadBlock(kMiB - 100);
  GiveHeadBlock(first, kMiB - 100);
  EXPECT_EQ(KeptHeadBytes(), kept + kMiB);
  void* second = TakeHeadBlock(kMiB);
  EXPECT_EQ(second, first);
  EXPECT_EQ(KeptHeadBytes(), kept);
  GiveHeadBlock(second, kMiB);

  void* small = TakeHeadBlock(4096);
  GiveHeadBlock(small, 4096);
  EXPECT_EQ(KeptHeadBytes(), kept + kMiB);
}

// Before the bound is reached, by the test after this one.
TEST(HeadBlocks, TheBufferOfAHeadGrowsInKeptBlocks) {
  void* block = nullptr;
  {
    HeadBuffer buffer;
    block = buffer.prepare(2 * kMiB).data();
  }
  void* again = TakeHeadBlock(2 * kMiB);
  EXPECT_EQ(again, block);
  GiveHeadBlock(again, 2 * kMiB);
}

TEST(HeadBlocks, NoMoreThanTheBoundIsKeptAndAllCanBeGivenBack) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < kKeptHeadBytes / kMiB + 4; i++) blocks.push_back(TakeHeadBlock(kMiB));
  for (void* block : blocks) GiveHeadBlock(block, kMiB);
  EXPECT_EQ(KeptHeadBytes(), kKeptHeadBytes);
  FreeKeptHeadBlocks();
  EXPECT_EQ(KeptHeadBytes(), 0u);
}

}  // namespace
}  // namespace http
