// SPDX-License-Identifier: GPL-3.0-or-later
// One render per key at a time: callers for a key in progress join its flight as waiters (records,
// no thread each) and all get its result, success or error, each exactly once. Nothing is kept
// once the flight is done; caching is the caller's. Safe to share between threads; the handles
// may be used from any thread, also after the result came.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// The wait of a caller whose result came at once; Cancel does nothing.
std::shared_ptr<RenderWait> FinishedWait();

class FlightWait;

class SingleFlight {
 public:
  class Flight;

  struct Joined {
    std::shared_ptr<RenderWait> wait;
    // Given to the first caller of a key only: it starts the render and must Finish the flight.
    std::shared_ptr<Flight> started;
  };

  SingleFlight();

  // Adds a waiter to the flight of `key`, or starts a flight with it; `done` is moved into the
  // waiter. When this throws (out of memory) nothing changed and `done` is still the caller's.
  Joined Join(const std::string& key, RenderDone& done);

  // Gives the result to every waiter left and ends the flight; later callers start anew. Only
  // the first Finish of a flight counts.
  void Finish(const std::shared_ptr<Flight>& flight, const base::Result<SharedBytes>& result);

  // `abandoned` is called once, on the thread of the last waiter's Cancel (or here, at once, if
  // every waiter has gone already), unless the flight is finished first. The flight has then
  // left the table: the render need not run, and must still be Finished if it does.
  void OnAbandoned(const std::shared_ptr<Flight>& flight, std::function<void()> abandoned);

  // Whether every waiter of the flight has gone.
  bool Abandoned(const std::shared_ptr<Flight>& flight) const;

  // Flights in progress; for tests.
  size_t flights() const;

 private:
  friend class FlightWait;
  struct Table;
  const std::shared_ptr<Table> table_;
};

}  // namespace thumbnail
