// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderQueue.h"

#include <algorithm>
#include <chrono>

namespace thumbnail {

namespace {

// How often a waiting render asks whether it is still wanted.
constexpr std::chrono::milliseconds kAbandonPoll(50);

}  // namespace

RenderQueue::RenderQueue(RenderLimits limits)
    : limits_{limits.budget_bytes, std::max(limits.slots, 1)} {}

RenderQueue::Ticket::~Ticket() {
  if (queue_ != nullptr) queue_->Release(bytes_);
}

bool RenderQueue::FitsLocked(uint64_t bytes) const {
  if (running_ >= limits_.slots) return false;
  if (running_ == 0) return true;  // alone, whatever its size
  return bytes <= limits_.budget_bytes && held_ + bytes <= limits_.budget_bytes;
}

std::optional<RenderQueue::Ticket> RenderQueue::Admit(uint64_t bytes, const Abandoned& abandoned) {
  std::unique_lock lock(mutex_);
  auto place = waiting_.insert(waiting_.end(), Waiter{bytes});
  while (true) {
    // Strict arrival order: a large render at the head holds back the small ones behind it
    // until the running ones make room, so neither kind can starve the other.
    if (place == waiting_.begin() && FitsLocked(bytes)) break;
    if (!abandoned) {
      changed_.wait(lock);
      continue;
    }
    changed_.wait_for(lock, kAbandonPoll);
    lock.unlock();
    const bool gone = abandoned();
    lock.lock();
    if (gone) {
      const bool was_first = place == waiting_.begin();
      waiting_.erase(place);
      if (was_first) changed_.notify_all();
      return std::nullopt;
    }
  }
  waiting_.erase(place);
  held_ += bytes;
  ++running_;
  // The next in line may fit as well.
  changed_.notify_all();
  return Ticket(this, bytes);
}

void RenderQueue::Release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    --running_;
  }
  changed_.notify_all();
}

uint64_t RenderQueue::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int RenderQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace thumbnail
