// SPDX-License-Identifier: GPL-3.0-or-later
// One client's connection through its life, told as a story: read a request, hand it to the
// router, send the answer, keep alive or close. Each exchange is in one phase at a time, and each
// phase has the one step that runs in it. No step waits for the client: whatever must wait for
// it (the rest of a request, the rest of an answer, a deferred answer) goes back to the poller,
// so the connection holds a thread only while its handler runs. A deferred answer comes back
// through the connection's Mailbox and is written by the connection's own thread, the only one
// that writes its socket. A Connection is served by one thread at a time; Ready and Close may
// be called from any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/mutex.h"
#include "http/mailbox.h"
#include "http/poller.h"
#include "http/pressure.h"
#include "http/response.h"
#include "http/serveMux.h"

namespace http {

class Connection final : public Watched, public Deferrer {
 public:
  // Whoever serves connections: it watches their sockets and gives them threads.
  class Host {
   public:
    // Watches the socket for `interest`, then makes the connection Ready on one of its threads;
    // false when the socket cannot be watched.
    virtual bool Watch(Connection& connection, Poller::Interest interest) = 0;
    // The connection is over: the host forgets it and calls Close.
    virtual void Release(Connection& connection) = 0;
    // Where completed answers post the connection.
    virtual const std::shared_ptr<Inbox>& inbox() const = 0;
    // What keeps the connections within the budget for what clients pin.
    virtual Pressure& pressure() = 0;

   protected:
    ~Host() = default;
  };

  // The connection is watched for its first request by whoever made it.
  Connection(base::File socket, const ServeMux& mux, Host& host);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.fd(); }

  // What stands for the connection in its host's poller and queue: itself unless the host gives
  // it a token of its own (one that outlives the connection); set before it is first watched.
  Watched* token() const { return token_; }
  void set_token(Watched* token) { token_ = token; }

  // Serves what can be done now. A wake-up with nothing to do (meant for an earlier connection
  // of the same token, or one that another thread serves) does nothing. Never throws.
  void Ready() override EXCLUDES(mutex_);

  // Closes the socket; a deferred exchange not answered yet learns that its client is gone.
  void Close() EXCLUDES(mutex_);

  Completion Defer(std::function<void()> client_gone) override EXCLUDES(mutex_);
  void Recount() override { Account(); }

  // The connection's account with its host's Pressure.
  Pressure::Tenant& tenant() { return tenant_; }

 private:
  // Where the exchange stands; Step runs the phase's own step.
  enum class Phase {
    kReading,   // a request arrives; canned bytes (100 Continue, a refusal) go out first
    kHandling,  // the router's handler runs
    kDeferred,  // the handler returned without its answer: the mailbox holds or awaits it
    kWriting,   // the answer goes out
    kDraining,  // our side is closed; the client's last bytes are read and dropped
    kClosing,   // over: the host lets the connection go
  };
  // What a step leaves to do: go on at once, or wait.
  enum class Next { kGoOn, kReadable, kWritable, kAnswer, kEnd };

  Next Step();
  Next Read();
  Next Handle();
  Next AwaitAnswer();
  Next Write();
  Next Drain();
  // Sends the canned bytes; kGoOn once they are all gone.
  Next SendCanned();
  // Queues a canned response; the connection closes once it has gone.
  void Reject(std::string_view response);
  // After a whole answer: the next request, or the close.
  Next AfterAnswer();
  // Ends the connection from its own thread: a deferred client learns it is gone.
  void End() EXCLUDES(mutex_);
  // Lets go of the exchange between requests; keeps what a request begun needs.
  void Rest();
  // Tells the host's Pressure what the connection pins and moved before it waits; false when a
  // head was refused for want of room, and the refusal is to go out first.
  bool Account();
  // Tells the host's Pressure what the connection pins, with `head` bytes for the head under way,
  // and what it moved; false when no room could be made for it.
  bool Report(uint64_t head);
  Pressure::Standing Standing() const;
  // The connection was chosen to close for room: a head under way is told so, the rest ends.
  Next Shed();
  // Whether the peer reset the connection or it failed, so that nobody will read an answer. A
  // client that only closed its sending side still reads, and is not gone.
  bool PeerGone() const;
  // Whether the client is gone or has closed its sending side: it waits for no deferred answer.
  bool ClientLeft() const;

  base::File socket_;
  const ServeMux& mux_;
  Host& host_;
  Watched* token_ = this;

  // Used by the serving thread alone; `busy_` makes it one at a time.
  Phase phase_ = Phase::kReading;
  bool deferred_ = false;  // the handler of this exchange called Defer
  // What a request in progress needs; none while the connection waits between requests.
  struct Exchange;
  std::unique_ptr<Exchange> exchange_;
  std::shared_ptr<Mailbox> mailbox_;  // from a deferred exchange until the connection rests
  Pressure::Tenant tenant_;
  uint64_t moved_ = 0;  // the bytes the socket had received and had acknowledged when last told

  base::Mutex mutex_;
  bool busy_ GUARDED_BY(mutex_) = false;                  // a thread is in Ready
  bool closed_ GUARDED_BY(mutex_) = false;                // Close was called
  std::function<void()> client_gone_ GUARDED_BY(mutex_);  // while an answer is deferred
};

}  // namespace http
