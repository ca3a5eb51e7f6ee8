// SPDX-License-Identifier: GPL-3.0-or-later
// Blocking calls on one connected socket: reads, gathered sends that never raise SIGPIPE, and the
// closing handshake. Plain functions over a descriptor the caller owns; no state of their own.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace http {

// Reads what has arrived, up to `size` bytes: the count, 0 at the end of the stream, -1 on an
// error.
ssize_t ReceiveSome(int socket, char* data, size_t size);

// Like ReceiveSome, but without waiting: kNothingAvailable when no byte has arrived.
constexpr ssize_t kNothingAvailable = -2;
ssize_t ReceiveAvailable(int socket, char* data, size_t size);

// Sends every byte of the pieces in order; false when the peer is gone. The pieces are consumed.
// `more` tells the kernel that more follows at once (MSG_MORE), so a head and a file share packets.
bool SendAll(int socket, iovec* pieces, size_t count, bool more = false);
bool SendAll(int socket, std::string_view bytes);

// Ends our half of the connection and reads what the peer still sends for a short while, so the
// peer reads the last response before the close instead of a connection reset.
void CloseGracefully(int socket);

// The options of every accepted connection: TCP keep-alive probes every three minutes, no delay.
void ConfigureAccepted(int socket);

}  // namespace http
