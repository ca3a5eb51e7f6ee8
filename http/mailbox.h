// SPDX-License-Identifier: GPL-3.0-or-later
// How a deferred answer comes back to its connection, as an event loop's finished tasks come back
// as events: the completer puts the answer in the connection's Mailbox, which posts the connection
// to the server's Inbox, whose threads then write it. Both are shared by whoever holds them and
// outlive the connection and the server alike, so a completion never reaches through a bare
// reference: once the connection or the server is gone, completing does nothing. Safe to share
// between threads; each guards its state with its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "http/handler.h"
#include "http/poller.h"

namespace http {

// Where posted connections go: the server's threads, while the server lives.
class Inbox {
 public:
  using Deliver = std::function<void(Watched*)>;
  explicit Inbox(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Makes `watched` Ready on one of the server's threads, unless the inbox is closed.
  void Post(Watched* watched) EXCLUDES(mutex_);
  // Nothing is delivered any more; a delivery under way is waited for.
  void Close() EXCLUDES(mutex_);

 private:
  base::Mutex mutex_;
  Deliver deliver_ GUARDED_BY(mutex_);
};

// The one slot of a deferred exchange. A connection holds one while it serves requests and gives
// it back to the thread's spares when it waits between them, so the next exchange deferred on
// that thread, of any connection, reuses it: the generation tells the exchange a completion
// belongs to, so a stale one is ignored wherever the mailbox went since.
class Mailbox {
 public:
  // The connection's side. A new exchange is deferred, whose connection is posted to `inbox`
  // as `token`: the completion it hands out carries the generation returned.
  uint64_t Expect(const std::shared_ptr<Inbox>& inbox, Watched* token) EXCLUDES(mutex_);
  // The answer, if it has come.
  std::optional<Answer> Take() EXCLUDES(mutex_);
  // Unless the answer has come (false: Take it), the next completion posts the connection.
  bool Wait() EXCLUDES(mutex_);
  // The connection is over: completions of any generation do nothing from now on.
  void Close() EXCLUDES(mutex_);

  // The completer's side; see Completion::Complete.
  void Complete(uint64_t generation, Answer answer) EXCLUDES(mutex_);

 private:
  base::Mutex mutex_;
  std::shared_ptr<Inbox> inbox_ GUARDED_BY(mutex_);
  Watched* token_ GUARDED_BY(mutex_) = nullptr;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  bool accepting_ GUARDED_BY(mutex_) = false;  // the exchange of `generation_` awaits its answer
  bool waiting_ GUARDED_BY(mutex_) = false;    // its connection holds no thread: post it
  bool closed_ GUARDED_BY(mutex_) = false;
  std::optional<Answer> answer_ GUARDED_BY(mutex_);
};

}  // namespace http
