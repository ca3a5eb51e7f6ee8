// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/pageBuffer.h"

#include <sys/mman.h>

#include <utility>
#include <vector>

#include "base/mutex.h"

namespace thumbnail {

namespace {

// As many as renders of large pictures run at once on a small machine, and never more than this
// many bytes: kept pages are memory the process holds between renders.
constexpr size_t kKeptMappings = 4;
constexpr size_t kKeptBytes = size_t{32} << 20;
// Mappings are made in whole mebibytes, so that pictures of about the same size share them.
constexpr size_t kMappingStep = size_t{1} << 20;

struct Mapping {
  uint8_t* data;
  size_t length;
};

base::Mutex kept_mutex;
std::vector<Mapping> kept GUARDED_BY(kept_mutex);
size_t kept_bytes GUARDED_BY(kept_mutex) = 0;

// A kept mapping of at least `size` bytes and not more than about twice that, the smallest.
bool TakeKept(size_t size, Mapping* mapping) {
  base::MutexLock lock(kept_mutex);
  size_t best = kept.size();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].length >= size && kept[i].length <= 2 * size + kMappingStep &&
        (best == kept.size() || kept[i].length < kept[best].length)) {
      best = i;
    }
  }
  if (best == kept.size()) return false;
  *mapping = kept[best];
  kept.erase(kept.begin() + static_cast<ptrdiff_t>(best));
  kept_bytes -= mapping->length;
  return true;
}

// Keeps `mapping` when there is room, its pages the kernel's to take back until they are
// written again; false when it is not kept.
bool Keep(const Mapping& mapping) {
  base::MutexLock lock(kept_mutex);
  if (kept.size() >= kKeptMappings || kept_bytes + mapping.length > kKeptBytes) return false;
  if (madvise(mapping.data, mapping.length, MADV_FREE) != 0) return false;
  kept.push_back(mapping);
  kept_bytes += mapping.length;
  return true;
}

}  // namespace

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

bool PageBuffer::Allocate(size_t size, bool populate) {
  Free();
  if (size == 0) return true;
  Mapping mapping{};
  if (populate || !TakeKept(size, &mapping)) {
    const size_t length = populate ? size : (size + kMappingStep - 1) / kMappingStep * kMappingStep;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (memory == MAP_FAILED) return false;
    mapping = Mapping{static_cast<uint8_t*>(memory), length};
  }
  data_ = mapping.data;
  size_ = size;
  mapped_ = mapping.length;
  return true;
}

void PageBuffer::Free() {
  if (data_ != nullptr && !Keep(Mapping{data_, mapped_})) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

size_t KeptPageMappings() {
  base::MutexLock lock(kept_mutex);
  return kept.size();
}

void ReleaseKeptPages() {
  base::MutexLock lock(kept_mutex);
  for (const Mapping& mapping : kept) munmap(mapping.data, mapping.length);
  kept.clear();
  kept_bytes = 0;
}

}  // namespace thumbnail
