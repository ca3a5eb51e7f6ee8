// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/taskPool.h"

#include <algorithm>

namespace base {

struct TaskPool::Batch {
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  size_t next = 0;  // the first task not yet taken
  size_t done = 0;  // tasks that have ended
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
  if (waiting_.empty()) return false;
  Batch* front = waiting_.front();
  *batch = front;
  *index = front->next++;
  if (front->next == front->count) waiting_.pop_front();
  return true;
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
  const size_t helpers = std::min(batch->count - 1, static_cast<size_t>(idle_));
  for (size_t i = 0; i < helpers; ++i) work_.Signal();
}

void TaskPool::Run(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  Batch batch;
  batch.task = &task;
  batch.count = count;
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
