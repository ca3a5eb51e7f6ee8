// The elastic pool of threads that wait in the poller and serve what becomes ready. One thread
// always waits; when the last waiting thread picks up work another is started, and a thread that
// waited a long while with others waiting too ends. Safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "http/poller.h"

namespace http {

class Workers {
 public:
  // `serve` runs on a worker for each token the poller hands out. Both must outlive the pool.
  Workers(Poller& poller, std::function<void(void* token)> serve);
  ~Workers();

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the first waiting thread, if none is running.
  void Start();

  // Stops the poller and waits until every thread has ended.
  void StopAndWait();

 private:
  static constexpr std::chrono::milliseconds kLinger{5000};  // idle time before a thread ends

  void Spawn();
  void Run();
  // Counts this thread out of the waiting ones if another still waits.
  bool LeaveIfOthersWait();

  Poller& poller_;
  const std::function<void(void*)> serve_;
  std::atomic<int> waiting_{0};  // threads in, or on their way into, Poller::Wait
  std::mutex mutex_;
  std::condition_variable ended_;
  int threads_ = 0;
  bool stopped_ = false;
};

}  // namespace http
