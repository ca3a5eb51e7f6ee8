// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/workers.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace http {

Workers::Workers(Poller& poller, int bound) : poller_(poller), bound_(std::max(bound, 2)) {}

int Workers::BoundFromCores() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(16, 4 * cores);
}

void Workers::Post(Watched* watched) {
  Queue(&watched, 1);
  poller_.Kick();
}

Workers::~Workers() { StopAndWait(); }

void Workers::Join() {
  {
    base::MutexLock lock(mutex_);
    if (stopped_) return;
    waiting_.fetch_add(1);
    threads_++;
  }
  Run(/*stays=*/true);
}

void Workers::Stop() {
  base::MutexLock lock(mutex_);
  stopped_ = true;
  poller_.Stop();
}

bool Workers::stopped() {
  base::MutexLock lock(mutex_);
  return stopped_;
}

void Workers::StopAndWait() {
  base::MutexLock lock(mutex_);
  stopped_ = true;
  poller_.Stop();
  while (threads_ > 0) ended_.Wait(mutex_);
}

void Workers::Spawn() {
  base::MutexLock lock(mutex_);
  if (stopped_ || threads_ >= bound_) return;
  waiting_.fetch_add(1);
  threads_++;
  try {
    std::thread([this] { Run(/*stays=*/false); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had just now; the busy threads come back to waiting when they are done.
    waiting_.fetch_sub(1);
    threads_--;
  }
}

void Workers::Run(bool stays) {
  Watched* next = nullptr;
  while (Next(next, stays)) {
    // Whoever takes the last waiting place makes sure another thread looks for work; else, with
    // work left in the queue, a waiting thread is woken for it in case this one is long busy.
    if (waiting_.fetch_sub(1) == 1) {
      Spawn();
    } else if (queued_.load() > 0) {
      poller_.Kick();
    }
    const int busy = busy_.fetch_add(1) + 1;
    int peak = peak_busy_.load();
    while (busy > peak && !peak_busy_.compare_exchange_weak(peak, busy)) {
    }
    next->Ready();
    // A burst of work leaves freed memory in many malloc arenas, which the clients that stay
    // connected would otherwise be charged with; once every thread is idle it goes back.
    if (busy_.fetch_sub(1) == 1 && peak_busy_.load() >= kBurst &&
        peak_busy_.exchange(0) >= kBurst) {
      malloc_trim(0);
    }
    waiting_.fetch_add(1);
  }
  base::MutexLock lock(mutex_);
  threads_--;
  ended_.SignalAll();
}

bool Workers::Next(Watched*& next, bool stays) {
  for (;;) {
    if (TakeQueued(next)) return true;
    if (!TakeTurn()) {
      if (!stays && LeaveIfOthersWait()) return false;
      continue;
    }
    if (TakeQueued(next)) {
      GiveTurn();
      return true;
    }
    Watched* ready[kBatch];
    int count = 0;
    const Poller::Event event = poller_.Wait(kLinger, ready, kBatch, count);
    GiveTurn();
    switch (event) {
      case Poller::Event::kStop:
        return false;
      case Poller::Event::kTimeout:
        if (!stays && LeaveIfOthersWait()) return false;
        continue;
      case Poller::Event::kReady:
        break;
    }
    if (count == 0) continue;  // a kick: the queue has work
    next = ready[0];
    Queue(ready + 1, count - 1);
    return true;
  }
}

bool Workers::TakeTurn() {
  base::MutexLock lock(turn_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  while (turns_taken_ >= kTurns) {
    if (!turn_free_.WaitUntil(turn_mutex_, deadline) && turns_taken_ >= kTurns) return false;
  }
  turns_taken_++;
  return true;
}

void Workers::GiveTurn() {
  {
    base::MutexLock lock(turn_mutex_);
    turns_taken_--;
  }
  turn_free_.Signal();
}

bool Workers::TakeQueued(Watched*& next) {
  if (queued_.load() == 0) return false;
  base::MutexLock lock(queue_mutex_);
  if (queue_.empty()) return false;
  next = queue_.front();
  queue_.pop_front();
  queued_.store(queue_.size());
  return true;
}

void Workers::Queue(Watched** ready, int count) {
  if (count == 0) return;
  base::MutexLock lock(queue_mutex_);
  queue_.insert(queue_.end(), ready, ready + count);
  queued_.store(queue_.size());
}

bool Workers::LeaveIfOthersWait() {
  int waiting = waiting_.load();
  while (waiting > 1) {
    if (waiting_.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
  return false;
}

}  // namespace http
