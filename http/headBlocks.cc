// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/headBlocks.h"

#include <array>
#include <bit>
#include <new>
#include <vector>

#include "base/mutex.h"

namespace http {
namespace {

// Blocks from this size on come from the system's memory map one by one; smaller ones are cheap.
constexpr size_t kSmallest = 128 << 10;
// The classes kept: kSmallest, twice that, ... up to a head at its limit and the doubling past it.
constexpr size_t kClasses = 5;

// The class of a block of `bytes`, or kClasses when it is not kept.
size_t ClassOf(size_t bytes) {
  if (bytes < kSmallest) return kClasses;
  const size_t rounded = std::bit_ceil(bytes);
  const size_t index = static_cast<size_t>(std::countr_zero(rounded / kSmallest));
  return index < kClasses ? index : kClasses;
}

size_t ClassSize(size_t index) { return kSmallest << index; }

class Kept {
 public:
  void* Take(size_t index) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    std::vector<void*>& free = free_[index];
    if (free.empty()) return nullptr;
    void* block = free.back();
    free.pop_back();
    bytes_ -= ClassSize(index);
    return block;
  }

  // False when the block is not kept, for want of room.
  bool Give(void* block, size_t index) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (bytes_ + ClassSize(index) > kKeptHeadBytes) return false;
    std::vector<void*>& free = free_[index];
    if (free.size() == free.capacity()) return false;  // reserved up front: giving never allocates
    free.push_back(block);
    bytes_ += ClassSize(index);
    return true;
  }

  void FreeAll() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    for (std::vector<void*>& free : free_) {
      for (void* block : free) ::operator delete(block);
      free.clear();
    }
    bytes_ = 0;
  }

  size_t bytes() const EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return bytes_;
  }

  static Kept& Instance() {
    static Kept* kept = new Kept();  // never destroyed: threads may give blocks back at exit
    return *kept;
  }

 private:
  Kept() {
    for (size_t index = 0; index < kClasses; index++) {
      free_[index].reserve(kKeptHeadBytes / ClassSize(index));
    }
  }

  mutable base::Mutex mutex_;
  std::array<std::vector<void*>, kClasses> free_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

void* TakeHeadBlock(size_t bytes) {
  const size_t index = ClassOf(bytes);
  if (index == kClasses) return ::operator new(bytes);
  if (void* block = Kept::Instance().Take(index)) return block;
  return ::operator new(ClassSize(index));
}

void GiveHeadBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  const size_t index = ClassOf(bytes);
  if (index != kClasses && Kept::Instance().Give(block, index)) return;
  ::operator delete(block);
}

size_t KeptHeadBytes() { return Kept::Instance().bytes(); }

void FreeKeptHeadBlocks() { Kept::Instance().FreeAll(); }

}  // namespace http
