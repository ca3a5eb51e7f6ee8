// SPDX-License-Identifier: GPL-3.0-or-later
// The elastic, bounded pool of threads that wait in the poller and serve what becomes ready. A
// few threads at a time wait in the poller; each takes up to two ready connections at once, hands
// its turn on, serves one and queues the other for whichever thread is free first, so work is
// served in the order it became ready. One thread always waits while the pool is below its bound:
// when the last waiting thread picks up work another starts, and a thread that waited a long while
// with others waiting too ends, so an idle pool is the joined thread alone. At the bound every
// thread is busy in a handler and nobody waits in the poller: new connections wait in the
// listener's backlog and ready ones in the poller until a handler returns. Serving never waits
// for a client, so only handlers hold threads. Safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>

#include "base/mutex.h"
#include "http/poller.h"

namespace http {

class Workers {
 public:
  // Whatever the poller hands out is made Ready on a worker, on `bound` threads at most, the
  // joined one included. The poller must outlive the pool.
  Workers(Poller& poller, int bound);

  // The bound for this machine: four threads per core, at least 16, so that handlers which wait
  // (for a render, say) leave room for the others.
  static int BoundFromCores();
  ~Workers();

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Serves on the calling thread too, until Stop; this thread stays however long it waits.
  void Join() EXCLUDES(mutex_);

  // Makes `watched` Ready on the next thread that looks for work, as if it had become ready.
  void Post(Watched* watched) EXCLUDES(queue_mutex_);

  // Stops the poller: every thread ends once its current work is done. Safe from a worker.
  void Stop() EXCLUDES(mutex_);
  bool stopped() EXCLUDES(mutex_);

  // Stops and waits until every thread has ended, Join's included.
  void StopAndWait() EXCLUDES(mutex_);

 private:
  static constexpr std::chrono::milliseconds kLinger{2000};  // idle time before a thread ends
  static constexpr int kBatch = 2;  // ready connections one thread takes from the poller at once

  void Spawn() EXCLUDES(mutex_);
  void Run(bool stays) EXCLUDES(mutex_);
  // The next to serve: a queued one, else one from the poller. False when the thread should end.
  bool Next(Watched*& next, bool stays);
  bool TakeTurn() EXCLUDES(turn_mutex_);
  void GiveTurn() EXCLUDES(turn_mutex_);
  bool TakeQueued(Watched*& next) EXCLUDES(queue_mutex_);
  void Queue(Watched** ready, int count) EXCLUDES(queue_mutex_);
  // Counts this thread out of the waiting ones if another still waits.
  bool LeaveIfOthersWait();

  Poller& poller_;
  const int bound_;
  std::atomic<int> waiting_{0};      // threads looking for work, in Poller::Wait or on their way
  static constexpr int kBurst = 16;  // threads busy at once that make a burst
  std::atomic<int> busy_{0};         // threads serving
  std::atomic<int> peak_busy_{0};    // the most busy at once since the last idle moment

  // Only threads holding a turn wait in the poller, the others wait for a turn. So a client's
  // bytes wake one of those few threads, and it wakes the next as it takes work, instead of each
  // request waking a thread of its own; several turns keep requests coming in side by side.
  static constexpr int kTurns = 4;
  base::Mutex turn_mutex_;
  base::CondVar turn_free_;
  int turns_taken_ GUARDED_BY(turn_mutex_) = 0;

  base::Mutex queue_mutex_;
  std::deque<Watched*> queue_ GUARDED_BY(queue_mutex_);  // taken from the poller, not yet served
  std::atomic<size_t> queued_{0};  // the queue's length, read without the lock

  base::Mutex mutex_;
  base::CondVar ended_;
  int threads_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace http
