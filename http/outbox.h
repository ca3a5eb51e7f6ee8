// SPDX-License-Identifier: GPL-3.0-or-later
// The socket's side of a response: what goes out, in order, without the socket ever blocking.
// What the socket cannot take at once waits here (bytes copied in, bytes left in the buffer they
// are shared in, the rest of a file) and goes out as the socket takes it: waited for by a
// handler's thread while its handler writes, else sent from the poller. A file goes out with
// sendfile(2) under a cork that comes off when it is done. Belongs to one response; used by one
// thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"
#include "http/handler.h"

namespace http {

class Outbox {
 public:
  enum class Sent {
    kDone,        // everything has gone out
    kBlocked,     // the socket is full; what is left waits here
    kBroken,      // a send failed: the peer is gone
    kTruncated,   // a file ended early: nothing after it went out
    kNoSendfile,  // SendFile only: the file cannot go out with sendfile(2); nothing was sent
  };

  // A fresh outbox for `socket`.
  void Attach(int socket);

  bool empty() const { return waiting_.empty(); }
  // The bytes copied in that wait for the socket.
  size_t copied() const;

  // Sends `pieces` after whatever waits. What the socket does not take now is waited for when
  // `wait`, else kept: copied, except `shared` (when given, the last piece), which stays in its
  // owner's buffer. `more` tells the socket that more follows at once.
  Sent Send(iovec* pieces, size_t count, bool more, bool wait, const SharedBytes* shared = nullptr);

  // Corks the socket until the next file is done, so that its head leaves with the file; or
  // takes the cork off at once.
  void Cork(bool on) { SetCork(on); }

  // Sends `size` bytes of `file` from `offset` after whatever waits. The outbox takes `file`
  // unless the answer is kNoSendfile (it then stays the caller's, the cork off).
  Sent SendFile(base::File& file, uint64_t offset, uint64_t size, bool wait);

  // Sends what waits, as far as the socket takes it (all of it, waiting, when `wait`).
  Sent Flush(bool wait);

  // Drops whatever waits, and the cork.
  void Clear();

 private:
  struct Waiting {
    std::string copy;     // bytes copied in, or
    SharedBytes shared;   // bytes in a shared buffer, or
    base::File file;      // the rest of a file
    uint64_t offset = 0;  // of the file
    uint64_t left = 0;    // of the file
  };

  // Sends as much of the file at the front as the socket takes; drops it once done.
  Sent SendFileFront(bool wait);
  // Sends the bytes at the front, up to the next file.
  Sent SendBytes(bool wait);
  void Keep(const iovec* pieces, size_t count, const SharedBytes* shared);
  Waiting& Back();
  bool WaitWritable() const;
  void SetCork(bool on);

  int socket_ = -1;
  std::vector<Waiting> waiting_;  // front first
  bool corked_ = false;
};

}  // namespace http
