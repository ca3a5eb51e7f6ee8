// SPDX-License-Identifier: GPL-3.0-or-later
// Calls on one connected, non-blocking socket: reads that never wait, and the options every
// accepted connection gets. Plain functions over a descriptor the caller owns; no state of their
// own.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace http {

// Reads what has arrived, up to `size` bytes, without waiting: the count, 0 at the end of the
// stream, -1 on an error, kNothingAvailable when no byte has arrived.
constexpr ssize_t kNothingAvailable = -2;
ssize_t ReceiveAvailable(int socket, char* data, size_t size);

// Where the peer stands, told without reading: bytes it sent and nobody read yet hide neither
// its end of file nor a reset. Never blocks.
enum class PeerState {
  kOpen,   // still sending, as far as is known
  kEnded,  // it closed its sending side (end of file); it may still read
  kGone,   // it reset the connection, or the connection failed: nobody reads what is sent
};
PeerState ProbePeer(int socket);

// Whether the peer is kGone. A peer that only closed its sending side still reads.
bool PeerGone(int socket);

// The options of every accepted connection: TCP keep-alive probes every three minutes, no delay.
void ConfigureAccepted(int socket);

}  // namespace http
