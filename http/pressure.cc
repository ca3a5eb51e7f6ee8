// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/pressure.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"

namespace http {
namespace {

// Keeps running totals of pinned bytes and open connections under one lock and, when an arrival or
// growth passes the budget, picks linked tenants to shut down. Enter links and charges a tenant,
// Report replaces its figures and Leave unlinks it. MakeRoom chooses whom to close, and Shed takes
// them off the totals at once, though they stay linked until their own Leave. Log lines are built
// under the lock and written after its release.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMostBytes = 512 * kMiB;  // room for two dozen stalled 300,000-entry pages

uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

// A connection that has sent nothing yet counts as idle too, so it can be closed without having to
// stall first.
bool Idle(Pressure::Standing standing) {
  return standing == Pressure::Standing::kFresh || standing == Pressure::Standing::kIdle;
}

}  // namespace

// With 2 GiB and 1024 descriptors this gives 256 MiB and 768 connections; from 4 GiB up the cap
// holds. Fewer than 4 descriptors divide to 0, hence the floor of one connection.
Budget BudgetFor(uint64_t memory, uint64_t descriptors) {
  Budget budget;
  budget.bytes = std::min(memory / 8, kMostBytes);
  budget.connections = static_cast<size_t>(std::max<uint64_t>(descriptors / 4 * 3, 1));
  return budget;
}

Budget MachineBudget(std::optional<uint64_t> cgroup_limit) {
  uint64_t memory = PhysicalMemory();
  if (cgroup_limit) memory = std::min(memory, *cgroup_limit);
  rlimit descriptors{};
  // Stands when the limit cannot be read or is unlimited.
  uint64_t open = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    open = descriptors.rlim_cur;
  }
  return BudgetFor(memory, open);
}

// `log_` is called without the lock, on whichever thread starts a burst, so it must bear calls
// from several threads.
Pressure::Pressure(Budget budget, std::function<void(std::string_view)> log)
    : budget_(budget),
      log_(log ? std::move(log) : [](std::string_view line) { base::Log(line); }) {}

bool Pressure::Enter(Tenant& tenant, int fd) {
  std::optional<std::string> line;
  bool admitted = true;
  {
    base::MutexLock lock(mutex_);
    Need need;
    if (connections_ + 1 > budget_.connections)
      need.connections = connections_ + 1 - budget_.connections;
    const uint64_t wanted = pinned_ + Budget::kConnectionCost;
    if (wanted > budget_.bytes) need.bytes = wanted - budget_.bytes;
    if (need.bytes > 0 || need.connections > 0) {
      line = BurstLine();
      admitted = MakeRoom(need, nullptr, /*idle_only=*/false);
    }
    // A refused tenant stays unlinked, so a later Report or Leave on it changes nothing.
    if (admitted) {
      tenant.fd_ = fd;
      tenant.standing_ = Standing::kFresh;
      tenant.pinned_ = 0;
      tenant.moved_at_ = sequence_;
      tenant.idle_order_ = ++order_;
      tenant.linked_ = true;
      tenant.prev_ = nullptr;
      tenant.next_ = first_;
      if (first_ != nullptr) first_->prev_ = &tenant;
      first_ = &tenant;
      pinned_ += Budget::kConnectionCost;
      connections_++;
    }
  }
  if (line) log_(*line);
  return admitted;
}

// Must run before the socket is closed: Shed shuts down `fd_` of linked tenants, and a closed
// number may already belong to another descriptor. A second call does nothing.
void Pressure::Leave(Tenant& tenant) {
  base::MutexLock lock(mutex_);
  if (!tenant.linked_) return;
  if (tenant.prev_ != nullptr) {
    tenant.prev_->next_ = tenant.next_;
  } else {
    first_ = tenant.next_;
  }
  if (tenant.next_ != nullptr) tenant.next_->prev_ = tenant.prev_;
  tenant.linked_ = false;
  tenant.prev_ = tenant.next_ = nullptr;
  // Shed has already taken a shed tenant off the totals; subtracting again would wrap them.
  if (!tenant.shed()) {
    pinned_ -= tenant.pinned_ + Budget::kConnectionCost;
    connections_--;
  }
  EndBurstWhenInside();
}

bool Pressure::Report(Tenant& tenant, Standing standing, uint64_t pinned, uint64_t moved) {
  std::optional<std::string> line;
  bool room = true;
  {
    base::MutexLock lock(mutex_);
    if (!tenant.linked_ || tenant.shed()) return true;
    // `pinned` is the new total, not a difference: going from 10,000 to 50,000 grows by 40,000,
    // while a drop counts as 0.
    const uint64_t grown = pinned > tenant.pinned_ ? pinned - tenant.pinned_ : 0;
    pinned_ = pinned_ - tenant.pinned_ + pinned;
    tenant.pinned_ = pinned;
    // What arrives to be pinned advances the sequence as moved bytes do: a burst of stalled pages
    // marks the ones before it as stalled.
    sequence_ += moved + grown;
    if (moved > 0) tenant.moved_at_ = sequence_;
    // Only the change into idleness takes a new number, so repeated idle reports keep the tenant's
    // place in the queue.
    if (Idle(standing) && !Idle(tenant.standing_)) tenant.idle_order_ = ++order_;
    tenant.standing_ = standing;
    // Only growth makes others close; a report that pins the same or less sheds nobody, even
    // beyond the budget.
    if (grown > 0 && pinned_ > budget_.bytes) {
      line = BurstLine();
      room = MakeRoom({pinned_ - budget_.bytes, 0}, &tenant, /*idle_only=*/false);
    } else {
      EndBurstWhenInside();
    }
  }
  if (line) log_(*line);
  return room;
}

bool Pressure::CloseIdle() {
  std::optional<std::string> line;
  bool closed = false;
  {
    base::MutexLock lock(mutex_);
    // Taken before MakeRoom, so the line shows the totals before any closing.
    line = BurstLine();
    closed = MakeRoom({0, 1}, nullptr, /*idle_only=*/true);
  }
  if (line) log_(*line);
  return closed;
}

uint64_t Pressure::pinned() const {
  base::MutexLock lock(mutex_);
  return pinned_;
}

size_t Pressure::connections() const {
  base::MutexLock lock(mutex_);
  return connections_;
}

bool Pressure::Stalled(const Tenant& tenant) const {
  // `moved_at_` is copied from `sequence_`, which only grows, so the difference cannot go below
  // zero. With the default of 16 MiB, a tenant last moving at 5 MiB is stalled once the sequence
  // reaches 21 MiB.
  return sequence_ - tenant.moved_at_ >= budget_.stalled_after;
}

bool Pressure::MakeRoom(Need need, const Tenant* exclude, bool idle_only) {
  struct Candidate {
    uint64_t order;  // idle ones by when they became idle, stalled ones by their last progress
    Tenant* tenant;
  };
  std::vector<Candidate> idle;
  std::vector<Candidate> stalled;
  for (Tenant* tenant = first_; tenant != nullptr; tenant = tenant->next_) {
    // Shed tenants remain in the list but have no more room to give.
    if (tenant == exclude || tenant->shed()) continue;
    if (Idle(tenant->standing_)) {
      idle.push_back({tenant->idle_order_, tenant});
    } else if (!idle_only && tenant->standing_ != Standing::kBusy && Stalled(*tenant)) {
      stalled.push_back({tenant->moved_at_, tenant});
    }
  }
  const auto older = [](const Candidate& a, const Candidate& b) { return a.order < b.order; };
  std::sort(idle.begin(), idle.end(), older);
  std::sort(stalled.begin(), stalled.end(), older);
  uint64_t freed_bytes = 0;
  size_t freed_connections = 0;
  const auto met = [&] {
    return freed_bytes >= need.bytes && freed_connections >= need.connections;
  };
  for (const std::vector<Candidate>* group : {&idle, &stalled}) {
    for (const Candidate& candidate : *group) {
      // Checked before each closing, so no more are closed than needed: for 10,000 bytes, idle
      // tenants that pin nothing free 4,096 each, and three go. Those closed stay closed even if
      // the need is not met.
      if (met()) return true;
      freed_bytes += candidate.tenant->pinned_ + Budget::kConnectionCost;
      freed_connections++;
      Shed(*candidate.tenant);
    }
  }
  return met();
}

void Pressure::Shed(Tenant& tenant) {
  // Set before the shutdown, so that the thread it wakes finds shed() true.
  tenant.shed_.store(true, std::memory_order_release);
  pinned_ -= tenant.pinned_ + Budget::kConnectionCost;
  connections_--;
  // The connection wakes to find its socket shut: a head under way is answered 503, an answer
  // under way is reset so that the kernel drops what it holds for a client that does not read.
  if (tenant.standing_ == Standing::kWriting) {
    // Lingering for zero seconds makes the later close discard unsent data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(tenant.fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(tenant.fd_, SHUT_RDWR);
  } else {
    ::shutdown(tenant.fd_, SHUT_RD);
  }
}

std::optional<std::string> Pressure::BurstLine() {
  if (burst_) return std::nullopt;
  burst_ = true;
  return "http: clients pin " + std::to_string(pinned_ / kMiB) + " MiB in " +
         std::to_string(connections_) + " connections, beyond the budget of " +
         std::to_string(budget_.bytes / kMiB) + " MiB and " + std::to_string(budget_.connections) +
         " connections: closing idle connections, then those that moved nothing";
}

void Pressure::EndBurstWhenInside() {
  // The gap below the budget keeps totals that hover at the limit from logging a line per arrival:
  // with 512 MiB and 768 connections, a burst ends at 384 MiB and 576 or less, both together.
  if (burst_ && pinned_ <= budget_.bytes / 4 * 3 && connections_ <= budget_.connections / 4 * 3) {
    burst_ = false;
  }
}

}  // namespace http
