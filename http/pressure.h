// SPDX-License-Identifier: GPL-3.0-or-later
// The budget for what clients pin (unfinished request heads, answers built but not yet taken,
// descriptors) and whom to close when an arrival needs room beyond it: idle connections first,
// oldest first, then the ones that moved nothing for the longest, never one that moves. Progress
// is counted in bytes, not time. Safe to share between threads: each connection reports on its
// own Tenant from its serving thread, and any thread may take a connection in or let one go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace http {

struct Budget {
  // Every open connection counts this much besides what it pins: its socket's and our own state.
  static constexpr uint64_t kConnectionCost = 4096;
  // A connection that moved nothing while the server moved or pinned this much is stalled.
  static constexpr uint64_t kStalledAfter = 16 << 20;

  uint64_t bytes = 0;      // what all connections may pin together
  size_t connections = 0;  // connections open at once
  uint64_t stalled_after = kStalledAfter;
};

// An eighth of `memory`, at most 512 MiB; three quarters of `descriptors`, the rest left for
// files, pipes and directories the answers open.
Budget BudgetFor(uint64_t memory, uint64_t descriptors);

// The budget for this process: BudgetFor the physical memory, or the memory cgroup's limit where
// that is lower, and the soft limit on descriptors.
Budget MachineBudget(std::optional<uint64_t> cgroup_limit);

class Pressure {
 public:
  // Where a connection stands, as far as closing it goes.
  enum class Standing : uint8_t {
    kFresh,    // open, no byte of a request yet
    kIdle,     // between requests, or closing
    kReading,  // a request head has begun
    kBusy,     // the server works for it (a handler runs, an answer is prepared): never closed
    kWriting,  // an answer goes out
  };

  // One connection's account, owned by the connection; linked into the Pressure while it is open.
  class Tenant {
   public:
    Tenant() = default;
    Tenant(const Tenant&) = delete;
    Tenant& operator=(const Tenant&) = delete;

    // Whether the connection was chosen to close; its socket has been shut down to wake it.
    bool shed() const { return shed_.load(std::memory_order_acquire); }

   private:
    friend class Pressure;
    std::atomic<bool> shed_{false};
    // Written under the Pressure's lock, or by the serving thread while it reports.
    Standing standing_ = Standing::kFresh;
    uint64_t pinned_ = 0;
    uint64_t moved_at_ = 0;    // the pressure sequence at its last progress
    uint64_t idle_order_ = 0;  // when it last became idle, in order of arrival
    int fd_ = -1;
    bool linked_ = false;
    Tenant* prev_ = nullptr;
    Tenant* next_ = nullptr;
  };

  // `log` receives the one line of each shedding burst.
  explicit Pressure(Budget budget, std::function<void(std::string_view)> log = {});

  Pressure(const Pressure&) = delete;
  Pressure& operator=(const Pressure&) = delete;

  // Takes in a new connection on `fd`, closing others first when it needs room; false when no
  // room can be made, and the connection is refused.
  bool Enter(Tenant& tenant, int fd) EXCLUDES(mutex_);
  // The connection is over; its socket is still open.
  void Leave(Tenant& tenant) EXCLUDES(mutex_);
  // From the connection's serving thread: where it stands, what it pins, and the bytes it moved
  // since its last report. Room beyond the budget is made for what it pins more; false when none
  // could be.
  bool Report(Tenant& tenant, Standing standing, uint64_t pinned, uint64_t moved) EXCLUDES(mutex_);

  // Frees room for one more connection, if any connection is idle; false when none is. For an
  // accept that finds no descriptor free.
  bool CloseIdle() EXCLUDES(mutex_);

  const Budget& budget() const { return budget_; }
  uint64_t pinned() const EXCLUDES(mutex_);
  size_t connections() const EXCLUDES(mutex_);

 private:
  struct Need {
    uint64_t bytes = 0;
    size_t connections = 0;
  };
  // Closes connections, idle first and then stalled, until `need` is met; false when it is not.
  // `exclude` is the connection that asks.
  bool MakeRoom(Need need, const Tenant* exclude, bool idle_only) REQUIRES(mutex_);
  void Shed(Tenant& tenant) REQUIRES(mutex_);
  bool Stalled(const Tenant& tenant) const REQUIRES(mutex_);
  // The line that starts a burst, once; the burst ends when the totals fall well inside.
  std::optional<std::string> BurstLine() REQUIRES(mutex_);
  void EndBurstWhenInside() REQUIRES(mutex_);

  const Budget budget_;
  const std::function<void(std::string_view)> log_;

  mutable base::Mutex mutex_;
  Tenant* first_ GUARDED_BY(mutex_) = nullptr;
  uint64_t pinned_ GUARDED_BY(mutex_) = 0;  // of the open connections not shed, with their cost
  size_t connections_ GUARDED_BY(mutex_) = 0;
  uint64_t sequence_ GUARDED_BY(mutex_) = 0;  // bytes moved and pinned, ever
  uint64_t order_ GUARDED_BY(mutex_) = 0;
  bool burst_ GUARDED_BY(mutex_) = false;
};

}  // namespace http
