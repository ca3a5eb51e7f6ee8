// SPDX-License-Identifier: GPL-3.0-or-later
// A fixed-capacity map that drops its least recently used entry when full. Every operation holds
// the one internal lock for its own duration, so the map is safe to share between threads; keep
// values cheap to copy (shared pointers), since Get returns a copy.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

template <typename Key, typename Value>
class LruMap {
 public:
  // Refuses a capacity below 1 with "Must provide a positive size".
  static Result<std::unique_ptr<LruMap>> New(int64_t capacity) {
    if (capacity <= 0) return Fail("Must provide a positive size");
    return std::unique_ptr<LruMap>(new LruMap(capacity));
  }

  // The value and a mark as most recently used, or nothing.
  std::optional<Value> Get(const Key& key) {
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  // Stores the value as most recently used, replacing a present one; drops the least recently
  // used entry when the map grows past its capacity.
  void Add(const Key& key, Value value) {
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (static_cast<int64_t>(order_.size()) > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Len() {
    MutexLock lock(mutex_);
    return order_.size();
  }

 private:
  explicit LruMap(int64_t capacity) : capacity_(capacity) {}

  using Entry = std::pair<Key, Value>;
  const int64_t capacity_;
  Mutex mutex_;
  std::list<Entry> order_ GUARDED_BY(mutex_);  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator> index_ GUARDED_BY(mutex_);
};

}  // namespace base
