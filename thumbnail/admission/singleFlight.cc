// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/singleFlight.h"

#include <utility>
#include <vector>

#include "base/mutex.h"

namespace thumbnail {

struct SingleFlight::Table {
  base::Mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>> flights GUARDED_BY(mutex);  // in progress, wanted
};

class SingleFlight::Flight {
 public:
  explicit Flight(std::string key) : key(std::move(key)) {}

  struct Waiter {
    uint64_t id;
    RenderDone done;
  };

  const std::string key;
  // Taken after the table's, where both are held.
  base::Mutex mutex;
  std::list<Waiter> waiters GUARDED_BY(mutex);
  uint64_t next_id GUARDED_BY(mutex) = 1;
  bool finished GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;
  std::function<void()> on_abandoned GUARDED_BY(mutex);
};

namespace {

class NothingToWaitFor : public RenderWait {
 public:
  void Cancel() override {}
};

// Made before main, so that handing it out never allocates.
const std::shared_ptr<RenderWait> kFinishedWait = std::make_shared<NothingToWaitFor>();

// Takes the flight out of the table, if it is still the one there for its key.
template <typename Flights>
void Unlist(Flights& flights, const std::shared_ptr<SingleFlight::Flight>& flight) {
  if (auto found = flights.find(flight->key); found != flights.end() && found->second == flight) {
    flights.erase(found);
  }
}

}  // namespace

std::shared_ptr<RenderWait> FinishedWait() { return kFinishedWait; }

// One waiter of one flight; holds the table so that it may outlive the SingleFlight.
class FlightWait : public RenderWait {
 public:
  FlightWait(std::shared_ptr<SingleFlight::Table> table,
             std::shared_ptr<SingleFlight::Flight> flight, uint64_t id)
      : table_(std::move(table)), flight_(std::move(flight)), id_(id) {}

  void Cancel() override;

 private:
  const std::shared_ptr<SingleFlight::Table> table_;
  const std::shared_ptr<SingleFlight::Flight> flight_;
  const uint64_t id_;
};

void FlightWait::Cancel() {
  RenderDone done;
  std::function<void()> abandoned;
  {
    base::MutexLock table(table_->mutex);
    base::MutexLock lock(flight_->mutex);
    auto& waiters = flight_->waiters;
    auto it = waiters.begin();
    while (it != waiters.end() && it->id != id_) ++it;
    if (it == waiters.end()) return;  // answered or withdrawn already
    done = std::move(it->done);
    waiters.erase(it);
    if (waiters.empty() && !flight_->finished) {
      // Nobody waits any more: later callers start a render of their own.
      flight_->abandoned = true;
      Unlist(table_->flights, flight_);
      abandoned = std::move(flight_->on_abandoned);
    }
  }
  done(base::Fail(ErrRenderAbandoned));
  if (abandoned) abandoned();
}

SingleFlight::SingleFlight() : table_(std::make_shared<Table>()) {}

SingleFlight::Joined SingleFlight::Join(const std::string& key, RenderDone& done) {
  base::MutexLock table(table_->mutex);
  // Everything that may fail comes before the waiter is added, so that a failure leaves no trace
  // and `done` with the caller.
  auto found = table_->flights.find(key);
  const bool added = found == table_->flights.end();
  std::shared_ptr<Flight> flight = added ? std::make_shared<Flight>(key) : found->second;
  base::MutexLock lock(flight->mutex);
  const uint64_t id = flight->next_id;
  auto wait = std::make_shared<FlightWait>(table_, flight, id);
  if (added) table_->flights.emplace(key, flight);
  try {
    flight->waiters.emplace_back(id, RenderDone());
  } catch (...) {
    if (added) table_->flights.erase(key);
    throw;
  }
  flight->waiters.back().done = std::move(done);
  ++flight->next_id;
  return Joined{std::move(wait), added ? flight : std::shared_ptr<Flight>()};
}

void SingleFlight::Finish(const std::shared_ptr<Flight>& flight,
                          const base::Result<SharedBytes>& result) {
  std::list<Flight::Waiter> waiters;
  std::function<void()> unused;  // destroyed outside the lock
  {
    base::MutexLock table(table_->mutex);
    base::MutexLock lock(flight->mutex);
    if (flight->finished) return;
    flight->finished = true;
    Unlist(table_->flights, flight);
    waiters.swap(flight->waiters);
    unused = std::move(flight->on_abandoned);
  }
  for (Flight::Waiter& waiter : waiters) waiter.done(result);
}

void SingleFlight::OnAbandoned(const std::shared_ptr<Flight>& flight,
                               std::function<void()> abandoned) {
  {
    base::MutexLock lock(flight->mutex);
    if (flight->finished) return;
    if (!flight->abandoned) {
      flight->on_abandoned = std::move(abandoned);
      return;
    }
  }
  abandoned();
}

bool SingleFlight::Abandoned(const std::shared_ptr<Flight>& flight) const {
  base::MutexLock lock(flight->mutex);
  return flight->abandoned;
}

size_t SingleFlight::flights() const {
  base::MutexLock table(table_->mutex);
  return table_->flights.size();
}

}  // namespace thumbnail
