// The server's poller: one epoll set in which connections wait, each with one-shot interest in
// readability, so a ready connection is handed to exactly one waiting thread. Safe to share
// between threads: any number may wait, add and re-arm at once.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/file.h"

namespace http {

class Poller {
 public:
  enum class Event {
    kReady,    // a descriptor is readable (or hung up); its token was handed out
    kTimeout,  // nothing became ready in time
    kStop,     // Stop was called; every later wait returns this at once
  };

  // Fails like "epoll_create1: too many open files".
  static base::Result<Poller> New();

  // Watches `fd` until it is readable once; `token` (never null) comes back from Wait.
  bool Add(int fd, void* token);
  // Watches a descriptor that Wait handed out once more.
  bool Rearm(int fd, void* token);

  Event Wait(std::chrono::milliseconds timeout, void*& token);

  // Wakes every waiter now and later.
  void Stop();

 private:
  Poller(base::File epoll, base::File wakeup)
      : epoll_(std::move(epoll)), wakeup_(std::move(wakeup)) {}

  base::File epoll_;
  base::File wakeup_;  // an eventfd, readable once Stop was called
};

}  // namespace http
