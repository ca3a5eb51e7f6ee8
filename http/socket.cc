// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "base/eintr.h"

namespace http {
namespace {

constexpr int kKeepAliveSeconds = 180;
constexpr size_t kDrainLimit = 1 << 20;               // bytes read at most while closing
constexpr std::chrono::milliseconds kDrainWait{500};  // how long closing waits for the peer

}  // namespace

ssize_t ReceiveSome(int socket, char* data, size_t size) {
  return base::RetryOnEintr([&] { return ::recv(socket, data, size, 0); });
}

ssize_t ReceiveAvailable(int socket, char* data, size_t size) {
  const ssize_t n = base::RetryOnEintr([&] { return ::recv(socket, data, size, MSG_DONTWAIT); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingAvailable;
  return n;
}

bool SendAll(int socket, iovec* pieces, size_t count, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (count > 0) {
    if (pieces->iov_len == 0) {
      pieces++;
      count--;
      continue;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = base::RetryOnEintr([&] { return ::sendmsg(socket, &message, flags); });
    if (sent < 0) return false;
    // Step over what went out: whole pieces, then part of the next one.
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      pieces++;
      count--;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

bool SendAll(int socket, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return SendAll(socket, &piece, 1);
}

void CloseGracefully(int socket) {
  if (::shutdown(socket, SHUT_WR) != 0) return;
  // The deadline bounds only this drain after the last response; requests have no time limit.
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  char scratch[4096];
  size_t drained = 0;
  while (drained < kDrainLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timeval wait{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = ReceiveSome(socket, scratch, sizeof scratch);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

void ConfigureAccepted(int socket) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace http
