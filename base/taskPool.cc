// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/taskPool.h"

#include <algorithm>

namespace base {

struct TaskPool::Batch {
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  size_t next = 0;     // the first task not yet taken
  size_t done = 0;     // tasks that have ended
  size_t helpers = 0;  // workers that may run its tasks at once
  size_t helping = 0;  // workers running one of its tasks now
  CondVar finished;
};

TaskPool::TaskPool(int workers) {
  {
    // A worker not yet started is free: it looks for a batch before it first waits.
    MutexLock lock(mutex_);
    idle_ = std::max(1, workers);
  }
  threads_.reserve(static_cast<size_t>(std::max(1, workers)));
  for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_.SignalAll();
  for (std::thread& thread : threads_) thread.join();
}

int TaskPool::Idle() const {
  MutexLock lock(mutex_);
  return idle_;
}

bool TaskPool::Take(Batch** batch, size_t* index) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    Batch* oldest = *it;
    if (oldest->helping == oldest->helpers) continue;
    ++oldest->helping;
    *batch = oldest;
    *index = oldest->next++;
    if (oldest->next == oldest->count) waiting_.erase(it);
    return true;
  }
  return false;
}

void TaskPool::Work() {
  MutexLock lock(mutex_);
  for (;;) {
    Batch* batch = nullptr;
    size_t index = 0;
    if (Take(&batch, &index)) {
      --idle_;
      lock.Unlock();
      (*batch->task)(index);
      lock.Lock();
      ++idle_;
      --batch->helping;
      // Signalled under the lock: the batch is gone once its caller sees the count complete.
      if (++batch->done == batch->count) batch->finished.Signal();
      continue;
    }
    if (stopping_) return;
    work_.Wait(mutex_);
  }
}

void TaskPool::Push(Batch* batch) {
  MutexLock lock(mutex_);
  waiting_.push_back(batch);
  const size_t helpers = std::min({batch->count - 1, batch->helpers, static_cast<size_t>(idle_)});
  for (size_t i = 0; i < helpers; ++i) work_.Signal();
}

void TaskPool::Run(size_t count, const std::function<void(size_t)>& task, size_t threads) {
  if (count <= 1 || threads <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Batch batch;
  batch.task = &task;
  batch.count = count;
  batch.helpers = threads - 1;
  Push(&batch);
  MutexLock lock(mutex_);
  // The caller works through its own batch only: another's tasks could outlast this one's.
  while (batch.next < batch.count) {
    const size_t index = batch.next++;
    if (batch.next == batch.count) std::erase(waiting_, &batch);
    lock.Unlock();
    task(index);
    lock.Lock();
    ++batch.done;
  }
  while (batch.done < batch.count) batch.finished.Wait(mutex_);
}

}  // namespace base
