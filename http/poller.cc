// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OSTREL_TSAN 1
#endif

namespace http {
namespace {

constexpr int kMostAtOnce = 16;

// The poller's own two eventfds, told apart inside Wait and never handed out.
class OwnEvent final : public Watched {
 public:
  void Ready() override {}
};
OwnEvent stop_event;
OwnEvent kick_event;

bool Control(int epoll, int operation, int fd, uint32_t events, Watched* watched) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watched;
  return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

}  // namespace

base::Result<Poller> Poller::New() {
  base::File epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return base::Fail(base::SystemError("epoll_create1", errno));
  base::File kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!kick.valid()) return base::Fail(base::SystemError("eventfd", errno));
  base::File stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return base::Fail(base::SystemError("eventfd", errno));
  // The stop is level-triggered: once set, it wakes every waiter, one after another.
  if (!Control(epoll.fd(), EPOLL_CTL_ADD, kick.fd(), EPOLLIN | EPOLLONESHOT, &kick_event) ||
      !Control(epoll.fd(), EPOLL_CTL_ADD, stop.fd(), EPOLLIN, &stop_event)) {
    return base::Fail(base::SystemError("epoll_ctl", errno));
  }
  return Poller(std::move(epoll), std::move(kick), std::move(stop));
}

bool Poller::Add(int fd, Watched* watched) {
  return Control(epoll_.fd(), EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLONESHOT, watched);
}

bool Poller::Rearm(int fd, Watched* watched, Interest interest) {
  // Resets and failures (EPOLLERR, EPOLLHUP) are reported whatever is asked for.
  uint32_t events = EPOLLONESHOT;
  if (interest == Interest::kReadable) events |= EPOLLIN;
  if (interest == Interest::kWritable) events |= EPOLLOUT;
  if (interest == Interest::kHangUp) events |= EPOLLRDHUP;
#ifdef OSTREL_TSAN
  // ThreadSanitizer orders an EPOLL_CTL_ADD before the wait that hands the descriptor out, but
  // not an EPOLL_CTL_MOD; the kernel orders both alike.
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, fd, nullptr);
  return Control(epoll_.fd(), EPOLL_CTL_ADD, fd, events, watched);
#else
  return Control(epoll_.fd(), EPOLL_CTL_MOD, fd, events, watched);
#endif
}

Poller::Event Poller::Wait(std::chrono::milliseconds timeout, Watched** ready, int capacity,
                           int& count) {
  epoll_event events[kMostAtOnce];
  const int n = ::epoll_wait(epoll_.fd(), events, std::min(capacity, kMostAtOnce),
                             static_cast<int>(timeout.count()));
  if (n <= 0) return Event::kTimeout;  // EINTR counts as a short wait
  count = 0;
  bool stopped = false;
  for (int i = 0; i < n; i++) {
    auto* watched = static_cast<Watched*>(events[i].data.ptr);
    if (watched == &stop_event) {
      stopped = true;
    } else if (watched == &kick_event) {
      uint64_t kicks;
      [[maybe_unused]] const ssize_t read = ::read(kick_.fd(), &kicks, sizeof kicks);
      Control(epoll_.fd(), EPOLL_CTL_MOD, kick_.fd(), EPOLLIN | EPOLLONESHOT, &kick_event);
    } else {
      ready[count++] = watched;
    }
  }
  return stopped && count == 0 ? Event::kStop : Event::kReady;
}

void Poller::Kick() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(kick_.fd(), &one, sizeof one);
}

void Poller::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.fd(), &one, sizeof one);
}

}  // namespace http
