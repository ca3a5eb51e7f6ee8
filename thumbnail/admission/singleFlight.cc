// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/singleFlight.h"

#include <chrono>

namespace thumbnail {

const base::Error ErrRenderAbandoned("Render abandoned: the client went away");

namespace {

// How often a waiting caller asks whether its client is still there.
constexpr std::chrono::milliseconds kGonePoll(50);

}  // namespace

base::Result<SharedBytes> SingleFlight::Do(const std::string& key, const Gone& gone,
                                           const Render& render) {
  std::unique_lock lock(mutex_);
  if (auto found = flights_.find(key); found != flights_.end()) {
    std::shared_ptr<Flight> flight = found->second;
    ++flight->interested;
    return Join(lock, flight, gone);
  }
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  lock.unlock();

  bool leader_gone = false;
  base::Result<SharedBytes> result =
      render([&] { return LeaderAbandons(key, flight, gone, leader_gone); });
  Finish(key, flight, result);
  return result;
}

base::Result<SharedBytes> SingleFlight::Join(std::unique_lock<std::mutex>& lock,
                                             const std::shared_ptr<Flight>& flight,
                                             const Gone& gone) {
  while (!flight->done) {
    if (!gone) {
      flight->finished.wait(lock);
      continue;
    }
    flight->finished.wait_for(lock, kGonePoll);
    if (flight->done) break;
    lock.unlock();
    const bool left = gone();
    lock.lock();
    if (left && !flight->done) {
      --flight->interested;
      return base::Fail(ErrRenderAbandoned);
    }
  }
  return *flight->result;
}

bool SingleFlight::LeaderAbandons(const std::string& key, const std::shared_ptr<Flight>& flight,
                                  const Gone& gone, bool& leader_gone) {
  const bool left = !leader_gone && gone && gone();
  std::lock_guard lock(mutex_);
  if (left) {
    leader_gone = true;
    --flight->interested;
  }
  if (flight->interested > 0 || flight->closed) return flight->closed;
  // Nobody waits any more: later callers start a render of their own.
  flight->closed = true;
  if (auto found = flights_.find(key); found != flights_.end() && found->second == flight) {
    flights_.erase(found);
  }
  return true;
}

void SingleFlight::Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
                          const base::Result<SharedBytes>& result) {
  {
    std::lock_guard lock(mutex_);
    flight->result = result;
    flight->done = true;
    flight->closed = true;
    if (auto found = flights_.find(key); found != flights_.end() && found->second == flight) {
      flights_.erase(found);
    }
  }
  flight->finished.notify_all();
}

}  // namespace thumbnail
