// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/eintr.h"

namespace http {
namespace {

// Wraps recv, poll and setsockopt for one connected descriptor, folding errno and event bits into
// the few answers a caller has to tell apart.
constexpr int kKeepAliveSeconds = 180;

}  // namespace

ssize_t ReceiveAvailable(int socket, char* data, size_t size) {
  const ssize_t n = base::RetryOnEintr([&] { return ::recv(socket, data, size, MSG_DONTWAIT); });
  // Keeps an empty receive buffer (-2) apart from a real failure, which stays -1.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingAvailable;
  return n;
}

PeerState ProbePeer(int socket) {
  pollfd probe = {socket, POLLRDHUP, 0};
  // The zero timeout makes poll return at once; a failed poll counts as open too.
  if (::poll(&probe, 1, 0) <= 0) return PeerState::kOpen;
  // Tested before POLLRDHUP because both can be set together, and then gone must win over ended.
  if ((probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PeerState::kGone;
  return (probe.revents & POLLRDHUP) != 0 ? PeerState::kEnded : PeerState::kOpen;
}

bool PeerGone(int socket) { return ProbePeer(socket) == PeerState::kGone; }

void ConfigureAccepted(int socket) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace http
