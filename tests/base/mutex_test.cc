// SPDX-License-Identifier: GPL-3.0-or-later
// The annotated mutex: a scoped lock that lets go for a stretch and takes the mutex again, and a
// condition variable whose waits give the mutex back while they sleep and hold it when they end.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

struct Box {
  Mutex mutex;
  CondVar changed;
  int value GUARDED_BY(mutex) = 0;
};

TEST(MutexTest, ScopedLockLetsGoForAStretchAndTakesTheMutexAgain) {
  Box box;
  MutexLock lock(box.mutex);
  lock.Unlock();
  // Another thread can take the mutex only while this one has let go of it.
  std::thread other([&] {
    MutexLock theirs(box.mutex);
    box.value = 1;
  });
  other.join();
  lock.Lock();
  EXPECT_EQ(box.value, 1);
  bool taken_by_other = true;
  std::thread prober([&] {
    taken_by_other = false;
    if (box.mutex.TryLock()) {
      taken_by_other = true;
      box.mutex.Unlock();
    }
  });
  prober.join();
  EXPECT_FALSE(taken_by_other) << "the lock is held again";
}

TEST(MutexTest, WaitGivesTheMutexBackWhileItSleeps) {
  Box box;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    MutexLock lock(box.mutex);
    box.value = 7;
    box.changed.SignalAll();
  });
  {
    MutexLock lock(box.mutex);
    while (box.value == 0) box.changed.Wait(box.mutex);
    EXPECT_EQ(box.value, 7);
  }
  setter.join();
}

TEST(MutexTest, TimedWaitsTellATimeoutFromAWakeUp) {
  Box box;
  {
    MutexLock lock(box.mutex);
    EXPECT_FALSE(box.changed.WaitFor(box.mutex, milliseconds(5)));
    // The mutex is held again after a timed-out wait.
    box.value = 1;
  }
  std::thread waker([&] {
    for (;;) {
      MutexLock lock(box.mutex);
      if (box.value == 2) break;
      box.changed.SignalAll();
    }
  });
  {
    MutexLock lock(box.mutex);
    EXPECT_TRUE(box.changed.WaitUntil(box.mutex,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    box.value = 2;
  }
  waker.join();
}

}  // namespace
}  // namespace base
