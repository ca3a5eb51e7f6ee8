// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderQueue.h"

#include <algorithm>
#include <utility>

namespace thumbnail {

namespace {

const base::Error kQueueEnded("Render queue ended before the render was admitted");

// The slots video children may take: half of them, rounded up, since each ffmpeg decodes on
// about two processors (its frame threads); at least one is left for stills.
int VideoSlots(int slots) { return slots <= 1 ? 1 : (slots + 1) / 2; }

}  // namespace

RenderQueue::RenderQueue(RenderLimits limits)
    : limits_{limits.budget_bytes, std::max(limits.slots, 1), std::move(limits.available_memory),
              limits.memory_reserve},
      video_slots_(VideoSlots(limits_.slots)) {}

RenderQueue::~RenderQueue() {
  std::list<Waiter> dropped;
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    places_.clear();
    // No thread is added once the queue stops.
    threads.swap(threads_);
  }
  ready_changed_.SignalAll();
  for (Waiter& waiter : dropped) {
    if (waiter.job.dropped) waiter.job.dropped(kQueueEnded);
  }
  // The admitted jobs run to their end first; nothing new is admitted.
  for (std::thread& thread : threads) thread.join();
}

bool RenderQueue::FitsLocked(const Waiter& waiter, std::optional<uint64_t>& available) const {
  if (running_ >= limits_.slots) return false;
  if (waiter.job.kind == Kind::kVideo && running_videos_ >= video_slots_) return false;
  if (running_ == 0) return true;  // alone, whatever its size
  const uint64_t bytes = waiter.job.bytes;
  if (bytes > limits_.budget_bytes || held_ + bytes > limits_.budget_bytes) return false;
  if (!limits_.available_memory) return true;
  // Asked once per round of admissions, and only when a render would run beside others.
  if (!available) available = AvailableLocked();
  return *available >= limits_.memory_reserve && *available - limits_.memory_reserve >= bytes;
}

uint64_t RenderQueue::AvailableLocked() const {
  const std::optional<uint64_t> machine = limits_.available_memory();
  if (!machine) return UINT64_MAX;
  // What a job that tells its growth has not reached yet; a job that does not tell is taken to
  // hold its bytes from its start, as still pictures allocate their buffers before they decode.
  const auto to_come = [](const Job& job) -> uint64_t {
    if (!job.resident) return 0;
    const std::optional<uint64_t> now = job.resident();
    if (!now) return job.bytes;  // its child has not started yet
    return *now < job.bytes ? job.bytes - *now : 0;
  };
  uint64_t left = *machine;
  for (const Job& job : ready_) left -= std::min(left, to_come(job));
  for (const Job* job : started_) left -= std::min(left, to_come(*job));
  return left;
}

void RenderQueue::AdmitLocked() {
  if (stopping_) return;
  std::optional<uint64_t> available;
  // The oldest job that had to wait for room; later ones pass it while they fit, a bounded
  // number of times, so that it cannot starve.
  Waiter* held_up = nullptr;
  for (auto it = waiting_.begin(); it != waiting_.end() && running_ < limits_.slots;) {
    // A video that waits for a video slot is passed by still pictures without counting: they
    // never take the slot it waits for.
    if (it->job.kind == Kind::kVideo && running_videos_ >= video_slots_) {
      ++it;
      continue;
    }
    // A child that grew past its count since this one was probed counts for it now.
    if (it->job.restate) it->job.bytes = std::max(it->job.bytes, it->job.restate());
    if (!FitsLocked(*it, available)) {
      if (held_up == nullptr) {
        held_up = &*it;
        if (held_up->passed >= kMaxPasses) break;
      }
      ++it;
      continue;
    }
    if (held_up != nullptr) ++held_up->passed;
    held_ += it->job.bytes;
    ++running_;
    if (it->job.kind == Kind::kVideo) ++running_videos_;
    // What it will hold is not yet missing from what the machine has available.
    if (available) *available = *available > it->job.bytes ? *available - it->job.bytes : 0;
    ready_.push_back(std::move(it->job));
    places_.erase(it->place);
    it = waiting_.erase(it);
    if (held_up != nullptr && held_up->passed >= kMaxPasses) break;
  }
  // A thread for each admitted job that no idle one takes; never more than the slots, since
  // no more jobs than that are admitted at once.
  while (static_cast<size_t>(idle_) < ready_.size() &&
         threads_.size() < static_cast<size_t>(limits_.slots)) {
    ++idle_;  // counted as idle until it takes a job
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (...) {
      --idle_;
      // The threads there are take the jobs in turn; with none at all, nobody ever would.
      if (threads_.empty()) {
        const base::Error reason = base::CurrentExceptionError();
        for (Job& job : ready_) {
          held_ -= job.bytes;
          --running_;
          if (job.kind == Kind::kVideo) --running_videos_;
          unrunnable_.emplace_back(std::move(job), reason);
        }
        ready_.clear();
      }
      break;
    }
  }
  if (!ready_.empty()) ready_changed_.SignalAll();
}

void RenderQueue::Work() {
  base::MutexLock lock(mutex_);
  while (true) {
    while (ready_.empty() && !stopping_) ready_changed_.Wait(mutex_);
    if (ready_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(ready_.front());
    ready_.pop_front();
    --idle_;
    const auto started = started_.insert(started_.end(), &job);
    lock.Unlock();
    job.run();
    // The job's closure goes before its bytes are given back: what it captured is freed.
    const uint64_t bytes = job.bytes;
    const Kind kind = job.kind;
    lock.Lock();
    started_.erase(started);
    lock.Unlock();
    job = Job{};
    lock.Lock();
    held_ -= bytes;
    --running_;
    if (kind == Kind::kVideo) --running_videos_;
    ++idle_;
    AdmitLocked();
  }
}

RenderQueue::Place RenderQueue::Submit(Job job) {
  Unrunnable unrunnable;
  Place place;
  bool ended;
  {
    base::MutexLock lock(mutex_);
    place = next_place_++;
    ended = stopping_;
    if (!ended) {
      places_.emplace(place, waiting_.insert(waiting_.end(), Waiter{place, std::move(job)}));
      AdmitLocked();
      unrunnable.swap(unrunnable_);
    }
  }
  if (ended && job.dropped) job.dropped(kQueueEnded);
  Drop(unrunnable);
  return place;
}

void RenderQueue::Drop(Unrunnable& jobs) {
  for (auto& [job, reason] : jobs) {
    if (job.dropped) job.dropped(reason);
  }
}

bool RenderQueue::Withdraw(Place place) {
  Job withdrawn;  // destroyed outside the lock
  Unrunnable unrunnable;
  {
    base::MutexLock lock(mutex_);
    auto found = places_.find(place);
    if (found == places_.end()) return false;
    withdrawn = std::move(found->second->job);
    waiting_.erase(found->second);
    places_.erase(found);
    // A job that held others up may have been the only thing in their way.
    AdmitLocked();
    unrunnable.swap(unrunnable_);
  }
  Drop(unrunnable);
  return true;
}

uint64_t RenderQueue::held_bytes() const {
  base::MutexLock lock(mutex_);
  return held_;
}

int RenderQueue::running() const {
  base::MutexLock lock(mutex_);
  return running_;
}

size_t RenderQueue::waiting() const {
  base::MutexLock lock(mutex_);
  return waiting_.size();
}

size_t RenderQueue::threads() const {
  base::MutexLock lock(mutex_);
  return threads_.size();
}

}  // namespace thumbnail
