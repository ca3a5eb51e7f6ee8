#include "http/workers.h"

#include <system_error>
#include <thread>
#include <utility>

namespace http {

Workers::Workers(Poller& poller, std::function<void(void* token)> serve)
    : poller_(poller), serve_(std::move(serve)) {}

Workers::~Workers() { StopAndWait(); }

void Workers::Start() {
  {
    std::lock_guard lock(mutex_);
    if (threads_ > 0) return;
  }
  Spawn();
}

void Workers::StopAndWait() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  poller_.Stop();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void Workers::Spawn() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  waiting_.fetch_add(1);
  threads_++;
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had just now; the busy threads come back to waiting when they are done.
    waiting_.fetch_sub(1);
    threads_--;
  }
}

void Workers::Run() {
  for (;;) {
    void* token = nullptr;
    const Poller::Event event = poller_.Wait(kLinger, token);
    if (event == Poller::Event::kStop) break;
    if (event == Poller::Event::kTimeout) {
      if (LeaveIfOthersWait()) break;
      continue;
    }
    // Whoever takes the last waiting place makes sure another thread watches the poller.
    if (waiting_.fetch_sub(1) == 1) Spawn();
    serve_(token);
    waiting_.fetch_add(1);
  }
  std::lock_guard lock(mutex_);
  threads_--;
  ended_.notify_all();
}

bool Workers::LeaveIfOthersWait() {
  int waiting = waiting_.load();
  while (waiting > 1) {
    if (waiting_.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
  return false;
}

}  // namespace http
