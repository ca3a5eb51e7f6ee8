// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail cache's map: a hit (the key present, the shared bytes copied out as a pointer) and
// a miss that adds and evicts, on one thread and with threads sharing one map.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/lru.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Cache = base::LruMap<std::string, std::shared_ptr<const Bytes>>;

constexpr int kEntries = 1024;

std::string Key(int i) { return "/thumb/" + std::to_string(i) + "/IMG_2048.jpg"; }

// One full map shared by every thread of a run.
Cache& FullCache() {
  static std::unique_ptr<Cache> cache = [] {
    std::unique_ptr<Cache> made = *Cache::New(kEntries);
    auto bytes = std::make_shared<const Bytes>(5000);
    for (int i = 0; i < kEntries; i++) made->Add(Key(i), bytes);
    return made;
  }();
  return *cache;
}

void BM_CacheHit(benchmark::State& state) {
  Cache& cache = FullCache();
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; i++) keys.push_back(Key((i * 7 + state.thread_index()) % kEntries));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(keys[next]));
    next = (next + 1) % keys.size();
  }
}
BENCHMARK(BM_CacheHit)->ThreadRange(1, 8)->UseRealTime();

// Every Add is a new key, so every one evicts the least recently used entry.
void BM_CacheAddEvicting(benchmark::State& state) {
  std::unique_ptr<Cache> cache = *Cache::New(kEntries);
  auto bytes = std::make_shared<const Bytes>(5000);
  std::vector<std::string> keys;
  for (int i = 0; i < 4 * kEntries; i++) keys.push_back(Key(i));
  size_t next = 0;
  for (auto _ : state) {
    cache->Add(keys[next], bytes);
    next = (next + 1) % keys.size();
  }
}
BENCHMARK(BM_CacheAddEvicting);

}  // namespace

BENCHMARK_MAIN();
