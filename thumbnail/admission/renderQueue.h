// SPDX-License-Identifier: GPL-3.0-or-later
// Admission of renders: each states the bytes it will hold, and waits in arrival order until the
// budget has room for it and a slot is free. A render larger than the whole budget runs alone.
// Safe to share between threads; each Ticket belongs to the render that got it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include "thumbnail/admission/renderBudget.h"

namespace thumbnail {

class RenderQueue {
 public:
  explicit RenderQueue(RenderLimits limits);
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  // Held while a render runs; gives its bytes and its slot back when it goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : queue_(other.queue_), bytes_(other.bytes_) {
      other.queue_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class RenderQueue;
    Ticket(RenderQueue* queue, uint64_t bytes) : queue_(queue), bytes_(bytes) {}
    RenderQueue* queue_;
    uint64_t bytes_;
  };

  // Returns none when no one wants the render any more.
  using Abandoned = std::function<bool()>;

  // Waits for the turn of a render holding `bytes`. `abandoned` (may be empty) is asked now and
  // then while waiting; once it says true the place in the queue is given up and none returned.
  std::optional<Ticket> Admit(uint64_t bytes, const Abandoned& abandoned);

  const RenderLimits& limits() const { return limits_; }

  // What the renders in progress hold, and how many there are; for tests and benchmarks.
  uint64_t held_bytes() const;
  int running() const;

 private:
  struct Waiter {
    uint64_t bytes;
  };

  bool FitsLocked(uint64_t bytes) const;
  void Release(uint64_t bytes);

  const RenderLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Waiter> waiting_;  // arrival order; only the first may be admitted
  uint64_t held_ = 0;
  int running_ = 0;
};

}  // namespace thumbnail
