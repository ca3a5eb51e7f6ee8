// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP layer's connection served on the calling thread, without the server's poller and
// pool: what the HTTP fuzz target drives over a socket pair. The connection's socket is polled
// for what it waits for, and an eventfd for an answer completed on another thread. One thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/eintr.h"
#include "base/file.h"
#include "http/connection.h"
#include "http/mailbox.h"
#include "http/pressure.h"
#include "http/serveMux.h"

namespace fuzzing {

class OneConnection final : public http::Connection::Host {
 public:
  OneConnection()
      : posted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        inbox_(std::make_shared<http::Inbox>([fd = posted_.fd()](http::Watched*) {
          const uint64_t one = 1;
          [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        })) {}
  // A completion that comes later posts nothing, to an eventfd that is gone.
  ~OneConnection() { inbox_->Close(); }

  const std::shared_ptr<http::Inbox>& inbox() const override { return inbox_; }
  http::Pressure& pressure() override { return pressure_; }
  bool valid() const { return posted_.valid(); }

  bool Watch(http::Connection&, http::Poller::Interest interest) override {
    interest_ = interest;
    return true;
  }
  void Release(http::Connection& connection) override {
    over_ = true;
    connection.Close();
  }

  void Run(http::Connection& connection) {
    connection.Ready();
    while (!over_) {
      const short events = interest_ == http::Poller::Interest::kReadable   ? POLLIN
                           : interest_ == http::Poller::Interest::kWritable ? POLLOUT
                                                                            : 0;
      pollfd waits[2] = {{connection.fd(), events, 0}, {posted_.fd(), POLLIN, 0}};
      base::RetryOnEintr([&] { return ::poll(waits, 2, -1); });
      if (waits[1].revents != 0) {
        uint64_t posts;
        [[maybe_unused]] const ssize_t n = ::read(posted_.fd(), &posts, sizeof posts);
      }
      connection.Ready();
    }
  }

 private:
  base::File posted_;
  std::shared_ptr<http::Inbox> inbox_;
  // One connection never needs room made for it.
  http::Pressure pressure_{
      http::Budget{std::numeric_limits<uint64_t>::max(), std::numeric_limits<size_t>::max()}};
  http::Poller::Interest interest_ = http::Poller::Interest::kReadable;
  bool over_ = false;
};

// Serves requests on `socket` on the calling thread until either side ends the connection,
// waiting on the socket whenever the client owes something. Never throws. The caller closes the
// socket afterwards.
inline void ServeConnection(int socket, const http::ServeMux& mux) noexcept {
  try {
    // A second descriptor of the socket, so the connection's owner leaves the caller's one open.
    base::File own(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return;
    ::fcntl(own.fd(), F_SETFL, ::fcntl(own.fd(), F_GETFL) | O_NONBLOCK);
    OneConnection host;
    if (!host.valid()) return;
    http::Connection connection(std::move(own), mux, host);
    host.Run(connection);
  } catch (...) {
  }
}

}  // namespace fuzzing
