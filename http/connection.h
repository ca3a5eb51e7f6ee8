// SPDX-License-Identifier: GPL-3.0-or-later
// One client's connection through its life, told as a story: read a request, hand it to the
// router, send the answer, keep alive or close. No step waits for the client: reading goes on as
// bytes arrive, and whatever must wait for the client (the rest of a request, the rest of an
// answer, a deferred answer) goes back to the poller, so the connection holds a thread only while
// its handler runs. A Connection is served by one thread at a time; the DeferredResponse it hands
// out may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "http/poller.h"
#include "http/response.h"
#include "http/serveMux.h"

namespace http {

class Connection final : public Watched,
                         public Deferrer,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Whoever serves connections: it watches their sockets and gives them threads.
  class Host {
   public:
    // Watches the socket for `interest`, then makes the connection Ready on one of its threads;
    // false when the socket cannot be watched.
    virtual bool Watch(Connection& connection, Poller::Interest interest) = 0;
    // Makes the connection Ready soon on one of its threads: a deferred exchange was finished.
    virtual void Resume(Connection& connection) = 0;
    // The connection is over: the host forgets it and calls Close.
    virtual void Release(Connection& connection) = 0;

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

  // Serves what can be done now; for a deferred exchange, the client's reset. Never throws.
  void Ready() override;

  // Closes the socket; a deferred exchange not finished yet learns that its client is gone.
  void Close();

  std::shared_ptr<DeferredResponse> Defer(std::function<void()> client_gone) override;

 private:
  class Deferred;
  enum class State {
    kServing,   // a thread of the host is in Ready
    kWatched,   // waiting in the host's poller
    kDeferred,  // the handler deferred its answer: waiting for Finish, or for a reset
    kResumed,   // the deferred answer is finished: waiting for a thread
    kOver,
  };
  enum class Next { kRead, kWrite, kDefer, kEnd };

  Next Advance();
  Next Drain();
  bool Handle();
  // Queues a canned response; the connection closes once it has gone.
  void Reject(std::string_view response);
  void FinishDeferred();

  base::File socket_;
  const ServeMux& mux_;
  Host& host_;
  Watched* token_ = this;

  // What a request in progress needs; none while the connection waits between requests. Used
  // by the serving thread alone, and by a deferred exchange under the lock.
  struct Exchange;
  std::unique_ptr<Exchange> exchange_;
  // Lets go of the exchange between requests; keeps what a request begun needs.
  void Rest();
  // Exchanges let go of on this thread, for its next requests.
  static std::vector<std::unique_ptr<Exchange>>& SpareExchanges();

  // Shared with a deferred exchange's thread.
  std::mutex mutex_;
  State state_ = State::kWatched;
  bool deferred_ = false;           // the handler called Defer
  bool deferred_finished_ = false;  // and Finish was called
  std::function<void()> client_gone_;
};

// Serves requests on `socket` on the calling thread until either side ends the connection,
// waiting on the socket whenever the client owes something. Never throws. The caller closes the
// socket afterwards.
void ServeConnection(int socket, const ServeMux& mux) noexcept;

}  // namespace http
