// SPDX-License-Identifier: GPL-3.0-or-later
// The budget for what clients pin and whom it closes, on accounts over socket pairs: a closed
// account's socket reads its end at once, as the server's connection would wake to it.
#include "http/pressure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

using Standing = Pressure::Standing;
constexpr uint64_t kCost = Budget::kConnectionCost;

// An account with the server's end of a socket pair.
struct Account {
  Account() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
  ~Account() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fd() const { return fds[0]; }
  // Whether the server's end was shut for reading: what wakes a connection that was closed.
  bool woken() const {
    char byte;
    return ::recv(fds[0], &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> fds{-1, -1};
  Pressure::Tenant tenant;
};

class PressureTest : public ::testing::Test {
 protected:
  void Make(Budget budget) {
    pressure_ = std::make_unique<Pressure>(
        budget, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  Account& Enter(bool expect_admitted = true) {
    Account& account = *accounts_.emplace_back(std::make_unique<Account>());
    EXPECT_EQ(pressure_->Enter(account.tenant, account.fd()), expect_admitted);
    return account;
  }
  void TearDown() override {
    for (auto& account : accounts_) pressure_->Leave(account->tenant);
  }

  std::unique_ptr<Pressure> pressure_;
  std::vector<std::unique_ptr<Account>> accounts_;
  std::vector<std::string> lines_;
};

TEST(BudgetFor, TakesAnEighthOfMemoryUpTo512MiBAndThreeQuartersOfDescriptors) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t memory, descriptors, bytes;
    size_t connections;
  } cases[] = {
      {24576 * kMiB, 20000, 512 * kMiB, 15000},
      {2048 * kMiB, 1024, 256 * kMiB, 768},
      {512 * kMiB, 64, 64 * kMiB, 48},
  };
  for (const Case& c : cases) {
    const Budget budget = BudgetFor(c.memory, c.descriptors);
    EXPECT_EQ(budget.bytes, c.bytes) << c.memory;
    EXPECT_EQ(budget.connections, c.connections) << c.descriptors;
    EXPECT_EQ(budget.stalled_after, Budget::kStalledAfter);
  }
}

TEST_F(PressureTest, ClosesIdleOnesOldestFirstThenTheStalledAndNeverOneThatMovesOrIsServed) {
  Make({.bytes = 1 << 30, .connections = 5, .stalled_after = 1000});
  Account& fresh = Enter();  // never sent a byte: idle since it came
  Account& stalled = Enter();
  ASSERT_TRUE(pressure_->Report(stalled.tenant, Standing::kReading, 500, 500));
  Account& moving = Enter();
  ASSERT_TRUE(pressure_->Report(moving.tenant, Standing::kWriting, 0, 100));
  Account& served = Enter();
  ASSERT_TRUE(pressure_->Report(served.tenant, Standing::kBusy, 0, 0));
  Account& rested = Enter();  // idle after a request, later than `fresh` came
  ASSERT_TRUE(pressure_->Report(rested.tenant, Standing::kReading, 10, 10));
  ASSERT_TRUE(pressure_->Report(rested.tenant, Standing::kIdle, 0, 10));
  // The writer moves on, so the head that moved nothing since is stalled; the one served is not.
  ASSERT_TRUE(pressure_->Report(moving.tenant, Standing::kWriting, 0, 2000));

  // Each arrival closes exactly the next of these, and wakes it.
  std::vector<const Account*> closed;
  for (const Account* next : {&fresh, &rested, &stalled}) {
    Account& arrival = Enter();
    ASSERT_TRUE(pressure_->Report(arrival.tenant, Standing::kBusy, 0, 0));
    closed.push_back(next);
    for (const auto& account : accounts_) {
      const bool expected = std::find(closed.begin(), closed.end(), account.get()) != closed.end();
      EXPECT_EQ(account->tenant.shed(), expected) << "after " << closed.size() << " arrivals";
      EXPECT_EQ(account->woken(), expected);
    }
  }
  EXPECT_EQ(pressure_->connections(), 5u);
  // Nothing is left to close: the moving one, the served one and the arrivals stay.
  Enter(/*expect_admitted=*/false);
  for (const Account* kept : {&moving, &served}) EXPECT_FALSE(kept->tenant.shed());
  EXPECT_EQ(pressure_->connections(), 5u);
  EXPECT_EQ(lines_.size(), 1u) << "one line for the whole burst";
}

TEST_F(PressureTest, AGrowingHeadClosesTheLeastRecentlyMovingFirstAndOnlyAsManyAsNeeded) {
  Make({.bytes = 10 * kCost + 300'000, .connections = 100, .stalled_after = 1000});
  Account& oldest = Enter();
  ASSERT_TRUE(pressure_->Report(oldest.tenant, Standing::kWriting, 100'000, 100));
  Account& older = Enter();
  ASSERT_TRUE(pressure_->Report(older.tenant, Standing::kReading, 100'000, 100));
  Account& recent = Enter();
  ASSERT_TRUE(pressure_->Report(recent.tenant, Standing::kReading, 50'000, 100));
  Account& growing = Enter();
  // 350,000 of 300,000 pinned: the one that moved longest ago goes, nothing else.
  EXPECT_TRUE(pressure_->Report(growing.tenant, Standing::kReading, 100'000, 100'000));
  EXPECT_TRUE(oldest.tenant.shed());
  EXPECT_TRUE(oldest.woken());
  EXPECT_FALSE(older.tenant.shed());
  EXPECT_EQ(pressure_->pinned(), 3 * kCost + 250'000);
  // Growing past what the stalled ones free: all of them go and there is still no room.
  EXPECT_FALSE(pressure_->Report(growing.tenant, Standing::kReading, 1'000'000, 10'000));
  EXPECT_TRUE(older.tenant.shed());
  EXPECT_TRUE(recent.tenant.shed());
  EXPECT_FALSE(growing.tenant.shed());
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(PressureTest, LogsOneLinePerBurstWithWhy) {
  Make({.bytes = 1 << 30, .connections = 4, .stalled_after = 1000});
  for (int i = 0; i < 10; i++) Enter();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "http: clients pin 0 MiB in 4 connections, beyond the budget of 1024 MiB and 4 "
            "connections: closing idle connections, then those that moved nothing");
  // Once the totals fall well inside the budget the burst is over; the next one is logged anew.
  for (auto& account : accounts_) pressure_->Leave(account->tenant);
  EXPECT_EQ(pressure_->connections(), 0u);
  for (int i = 0; i < 5; i++) Enter();
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(PressureTest, OutOfDescriptorsClosesTheOldestIdleOneOnly) {
  Make({.bytes = 1 << 30, .connections = 100, .stalled_after = 1000});
  Account& reading = Enter();
  ASSERT_TRUE(pressure_->Report(reading.tenant, Standing::kReading, 10, 10));
  EXPECT_FALSE(pressure_->CloseIdle()) << "a head under way is no idle connection";
  Account& first = Enter();
  Account& second = Enter();
  EXPECT_TRUE(pressure_->CloseIdle());
  EXPECT_TRUE(first.tenant.shed());
  EXPECT_FALSE(second.tenant.shed());
  EXPECT_FALSE(reading.tenant.shed());
}

}  // namespace
}  // namespace http
