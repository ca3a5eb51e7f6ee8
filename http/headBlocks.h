// SPDX-License-Identifier: GPL-3.0-or-later
// Memory for request heads that outgrow the usual few KiB: a few freed blocks are kept for the
// next head that grows, instead of each being mapped, faulted in and unmapped again while every
// thread of the process queues for its memory map. Safe to share between threads.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

namespace http {

// A block of at least `bytes`; throws std::bad_alloc when there is none.
void* TakeHeadBlock(size_t bytes);
// Gives back a block of TakeHeadBlock(`bytes`).
void GiveHeadBlock(void* block, size_t bytes) noexcept;
// The bytes of freed blocks kept for reuse, at most kKeptHeadBytes.
size_t KeptHeadBytes();
// Gives the kept blocks back to the system, for a server that no client uses any more.
void FreeKeptHeadBlocks();

inline constexpr size_t kKeptHeadBytes = 16 << 20;

template <typename T>
class HeadAllocator {
 public:
  using value_type = T;

  HeadAllocator() = default;
  template <typename U>
  HeadAllocator(const HeadAllocator<U>&) {}  // NOLINT: rebinding, as allocators do

  T* allocate(size_t count) { return static_cast<T*>(TakeHeadBlock(count * sizeof(T))); }
  void deallocate(T* block, size_t count) noexcept { GiveHeadBlock(block, count * sizeof(T)); }

  template <typename U>
  bool operator==(const HeadAllocator<U>&) const {
    return true;
  }
};

// The buffer a request reader reads heads into.
using HeadBuffer = boost::beast::basic_flat_buffer<HeadAllocator<char>>;

}  // namespace http
