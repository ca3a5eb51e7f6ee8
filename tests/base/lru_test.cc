// SPDX-License-Identifier: GPL-3.0-or-later
// The LRU map: capacity, recency order, replacement, refusal of bad sizes and shared use.
#include "base/lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using Map = LruMap<std::string, int>;

std::unique_ptr<Map> NewMap(int64_t capacity) {
  Result<std::unique_ptr<Map>> made = Map::New(capacity);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns one. After a failure the caller gets null.
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

TEST(LruMapTest, RefusesCapacitiesBelowOne) {
  for (int64_t capacity : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    Result<std::unique_ptr<Map>> made = Map::New(capacity);
    ASSERT_FALSE(made) << capacity;
    EXPECT_EQ(made.error().message(), "Must provide a positive size");
  }
}

TEST(LruMapTest, CapacityOneKeepsOnlyTheLatest) {
  auto map = NewMap(1);
  map->Add("A", 1);
  map->Add("B", 2);
  EXPECT_EQ(map->Get("A"), std::nullopt);
  EXPECT_EQ(map->Get("B"), 2);
  map->Add("A", 3);
  EXPECT_EQ(map->Get("B"), std::nullopt);
  EXPECT_EQ(map->Get("A"), 3);
  EXPECT_EQ(map->Len(), 1u);
}

TEST(LruMapTest, AddingAPresentKeyReplacesItsValueAndRefreshesIt) {
  auto map = NewMap(2);
  map->Add("A", 1);
  map->Add("B", 2);
  map->Add("A", 10);  // A becomes the most recent, B the oldest
  EXPECT_EQ(map->Len(), 2u);
  // The map is full, so one entry must go. Had replacing A left its age alone, A would be dropped
  // here and B would still answer.
  map->Add("C", 3);
  EXPECT_EQ(map->Get("B"), std::nullopt);
  EXPECT_EQ(map->Get("A"), 10);
  EXPECT_EQ(map->Get("C"), 3);
}

TEST(LruMapTest, LookupMarksTheEntryRecentlyUsed) {
  auto map = NewMap(3);
  map->Add("A", 1);
  map->Add("B", 2);
  map->Add("C", 3);
  EXPECT_EQ(map->Get("A"), 1);  // B is now the oldest
  // A miss must leave the order alone: from oldest to newest it stays B, C, A, so adding D drops B
  // and keeps the other two.
  EXPECT_EQ(map->Get("missing"), std::nullopt);
  map->Add("D", 4);
  EXPECT_EQ(map->Get("B"), std::nullopt);
  EXPECT_EQ(map->Get("A"), 1);
  EXPECT_EQ(map->Get("C"), 3);
  EXPECT_EQ(map->Get("D"), 4);
}

TEST(LruMapTest, ThreadsShareOneMap) {
  constexpr int kCapacity = 16;
  auto map = NewMap(kCapacity);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 2000; i++) {
        // 7 and 40 share no factor, so every 40 steps a thread goes through all 40 keys, far more
        // than the 16 places, and entries are dropped throughout. Thread 3 at step 5 uses key 38.
        const std::string key = std::to_string((i * 7 + t) % 40);
        if (std::optional<int> value = map->Get(key)) {
          EXPECT_EQ(*value % 1000, std::stoi(key));  // values always belong to their key
        }
        // The value carries both writer and key: thread 3 stores 3038 under "38", and 3038 % 1000
        // gives 38 back whichever thread wrote it.
        map->Add(key, t * 1000 + std::stoi(key));
        EXPECT_LE(map->Len(), static_cast<size_t>(kCapacity));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Far more than 16 distinct keys were added and additions only replace or displace entries, so
  // the map must end exactly full.
  EXPECT_EQ(map->Len(), static_cast<size_t>(kCapacity));
}

}  // namespace
}  // namespace base
