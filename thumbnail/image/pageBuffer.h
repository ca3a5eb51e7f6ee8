// SPDX-License-Identifier: GPL-3.0-or-later
// Megabytes of memory of their own pages for one render's large buffers (a scan's data, the rows
// made on the pool). A render's buffers are given back to a few kept mappings when it ends, and
// the next render takes them again instead of faulting in and clearing fresh pages: the kernel
// may reclaim kept pages whenever it needs memory. Safe to use from any thread; one buffer
// belongs to one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace thumbnail {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept { *this = std::move(other); }
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  ~PageBuffer() { Free(); }

  // False when the memory cannot be had; the buffer is then empty. With `populate`, the pages are
  // new, zeroed and mapped all at once (far cheaper for megabytes written straight away than
  // faulting them in one by one). Without, they are left to the threads that write them, each
  // bringing in its own part, and may be a kept mapping: the contents are then undefined.
  bool Allocate(size_t size, bool populate = true);
  void Free();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // the mapping's length, at least size_
};

// The mappings kept now, and a way to give them all back to the system.
size_t KeptPageMappings();
void ReleaseKeptPages();

}  // namespace thumbnail
