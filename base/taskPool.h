// SPDX-License-Identifier: GPL-3.0-or-later
// A fixed set of worker threads that share out batches of small tasks: the caller of Run takes a
// part of its batch itself, so a batch finishes even when every worker is busy with others, and a
// batch may be held to fewer threads than the pool has. One pool is shared by all threads; Run may
// be called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

class TaskPool {
 public:
  // Starts `workers` threads (at least one).
  explicit TaskPool(int workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  // Workers running no task at this moment: a hint for whether a batch would find free cores.
  int Idle() const EXCLUDES(mutex_);

  // Runs task(0) to task(count - 1) on the calling thread and on whichever workers are free, at
  // most `threads` of them at once, the caller's own included, and returns once all have ended.
  // Tasks must not throw; a task may not start or wait for others.
  void Run(size_t count, const std::function<void(size_t)>& task, size_t threads = SIZE_MAX)
      EXCLUDES(mutex_);

 private:
  struct Batch;

  void Push(Batch* batch) EXCLUDES(mutex_);

  void Work() EXCLUDES(mutex_);
  // Takes the next task of the oldest batch that has one and room for another worker; false when
  // none is waiting.
  bool Take(Batch** batch, size_t* index) REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar work_;
  std::deque<Batch*> waiting_ GUARDED_BY(mutex_);
  int idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
