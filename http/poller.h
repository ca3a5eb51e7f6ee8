// SPDX-License-Identifier: GPL-3.0-or-later
// The server's poller: one epoll set in which connections wait, each with one-shot interest in
// readability, so a ready connection is handed to exactly one waiting thread. Safe to share
// between threads: any number may wait, add, re-arm and kick at once.
#pragma once

#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace http {

// What waits in the poller: the listener or a connection. The thread the poller hands it to calls
// Ready, which serves it and then watches it again or lets it go.
class Watched {
 public:
  virtual void Ready() = 0;

 protected:
  ~Watched() = default;
};

class Poller {
 public:
  enum class Event {
    kReady,    // descriptors were handed out, or none after a Kick
    kTimeout,  // nothing became ready in time
    kStop,     // Stop was called; every later wait returns this at once
  };

  // Fails like "epoll_create1: too many open files".
  static base::Result<Poller> New();

  // What a descriptor is watched for. A reset or a failure ends every wait.
  enum class Interest {
    kReadable,
    kWritable,
    kHangUp,  // the peer's end of file, a reset or a failure, but not its bytes
  };

  // Watches `fd` until it is readable once; `watched` comes back from Wait.
  bool Add(int fd, Watched* watched);
  // Watches a descriptor that Wait handed out once more.
  bool Rearm(int fd, Watched* watched, Interest interest = Interest::kReadable);

  // Waits for up to `capacity` ready descriptors and stores what watches them.
  Event Wait(std::chrono::milliseconds timeout, Watched** ready, int capacity, int& count);

  // Wakes one waiter, whose Wait returns kReady with nothing ready.
  void Kick();
  // Wakes every waiter now and later.
  void Stop();

 private:
  Poller(base::File epoll, base::File kick, base::File stop)
      : epoll_(std::move(epoll)), kick_(std::move(kick)), stop_(std::move(stop)) {}

  base::File epoll_;
  base::File kick_;  // an eventfd with one-shot interest, re-armed by the waiter it woke
  base::File stop_;  // an eventfd, readable once Stop was called
};

}  // namespace http
