// SPDX-License-Identifier: GPL-3.0-or-later
// Admission of renders: each job states the bytes it will hold and waits, as a record without a
// thread, until the budget has room for it and a slot is free; then it runs on one of the queue's
// own threads (never more than the slots). Safe to share between threads.
//
// The order: jobs are admitted oldest first; one that does not fit lets later ones that do fit go
// past it, but only kMaxPasses of them, after which nothing passes it until it runs; a job larger
// than the whole budget runs once nothing else does. Video children take at most half the slots,
// rounded up (at least one slot stays with still pictures), and stills pass a video that waits for
// one of those slots without limit, so stuck videos cannot hold up stills.
// When the machine's available memory is watched, a job is also admitted only while it leaves
// RenderLimits::memory_reserve of it free, or alone; jobs that tell what they hold as they run
// count the rest of their bytes as taken already, so that children admitted together still
// leave the reserve once each has grown to what it stated.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "thumbnail/admission/renderBudget.h"

namespace thumbnail {

class RenderQueue {
 public:
  // How many later jobs may pass one that waits for room.
  static constexpr int kMaxPasses = 64;

  enum class Kind { kStill, kVideo };

  struct Job {
    uint64_t bytes = 0;
    Kind kind = Kind::kStill;
    // On one of the queue's threads once admitted; its bytes and slot are given back when it
    // returns. It must not throw.
    std::function<void()> run;
    // Instead of `run`, with the reason, when the job cannot run: the queue ended before it was
    // admitted, or no thread could be started for it. It must not throw.
    std::function<void(const base::Error& reason)> dropped;
    // For a job whose memory arrives while it runs (a child process that grows to its peak):
    // what it holds now, none while that cannot be told. While it runs, the part of its bytes
    // it does not hold yet is counted as still to come out of the machine's available memory.
    // Asked under the queue's lock, from any thread; it must not throw or call the queue.
    std::function<std::optional<uint64_t>()> resident;
    // For a job whose bytes rest on what earlier jobs were seen to hold (a video whose frame
    // cannot be told): what it counts now, asked under the queue's lock each time it is looked
    // at for admission; its bytes are raised to it, never lowered. It must not throw or call
    // the queue.
    std::function<uint64_t()> restate;
  };

  // Names a submitted job, for Withdraw.
  using Place = uint64_t;

  explicit RenderQueue(RenderLimits limits);
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;
  // Drops the jobs that wait (calling their `dropped`), lets the admitted ones finish, and joins
  // its threads.
  ~RenderQueue();

  Place Submit(Job job) EXCLUDES(mutex_);
  // Takes back a job that still waits: true when it did, and then neither `run` nor `dropped`
  // will be called. False once it was admitted (or taken back before).
  bool Withdraw(Place place) EXCLUDES(mutex_);

  const RenderLimits& limits() const { return limits_; }
  // Video jobs running at once at most.
  int video_slots() const { return video_slots_; }

  // What the admitted jobs hold, how many there are, how many wait, how many threads the queue
  // has; for tests and benchmarks.
  uint64_t held_bytes() const EXCLUDES(mutex_);
  int running() const EXCLUDES(mutex_);
  size_t waiting() const EXCLUDES(mutex_);
  size_t threads() const EXCLUDES(mutex_);

 private:
  struct Waiter {
    Place place;
    Job job;
    int passed = 0;  // later jobs admitted while this one waited for room
  };

  using Unrunnable = std::vector<std::pair<Job, base::Error>>;

  // `available` is the machine's available memory less what the running jobs may still take
  // of it, worked out when first needed.
  bool FitsLocked(const Waiter& waiter, std::optional<uint64_t>& available) const REQUIRES(mutex_);
  // The machine's available memory less what the admitted jobs have not taken of it yet.
  uint64_t AvailableLocked() const REQUIRES(mutex_);
  void AdmitLocked() REQUIRES(mutex_);
  void Work() EXCLUDES(mutex_);
  // Calls `dropped` of the jobs that AdmitLocked found no thread for, taken out under the lock.
  static void Drop(Unrunnable& jobs);

  const RenderLimits limits_;
  const int video_slots_;
  mutable base::Mutex mutex_;
  base::CondVar ready_changed_;
  std::list<Waiter> waiting_ GUARDED_BY(mutex_);  // arrival order
  std::unordered_map<Place, std::list<Waiter>::iterator> places_ GUARDED_BY(mutex_);  // of waiting_
  std::deque<Job> ready_ GUARDED_BY(mutex_);          // admitted, not yet taken by a thread
  std::list<const Job*> started_ GUARDED_BY(mutex_);  // taken by a thread, running
  Unrunnable unrunnable_ GUARDED_BY(mutex_);          // found no thread: to be dropped
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  int idle_ GUARDED_BY(mutex_) = 0;
  uint64_t held_ GUARDED_BY(mutex_) = 0;
  int running_ GUARDED_BY(mutex_) = 0;  // admitted and not finished, ready_ included
  int running_videos_ GUARDED_BY(mutex_) = 0;
  Place next_place_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace thumbnail
