#include "http/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace http {

base::Result<Poller> Poller::New() {
  base::File epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return std::unexpected(base::SystemError("epoll_create1", errno));
  base::File wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.valid()) return std::unexpected(base::SystemError("eventfd", errno));
  // Level-triggered without a token: once set, it wakes every waiter, one after another.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, wakeup.fd(), &event) != 0) {
    return std::unexpected(base::SystemError("epoll_ctl", errno));
  }
  return Poller(std::move(epoll), std::move(wakeup));
}

bool Poller::Add(int fd, void* token) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = token;
  return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::Rearm(int fd, void* token) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = token;
  return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, fd, &event) == 0;
}

Poller::Event Poller::Wait(std::chrono::milliseconds timeout, void*& token) {
  epoll_event event{};
  const int n = ::epoll_wait(epoll_.fd(), &event, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return Event::kTimeout;  // EINTR counts as a short wait
  if (event.data.ptr == nullptr) return Event::kStop;
  token = event.data.ptr;
  return Event::kReady;
}

void Poller::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_.fd(), &one, sizeof one);
}

}  // namespace http
