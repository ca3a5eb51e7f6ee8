// SPDX-License-Identifier: GPL-3.0-or-later
// The accept loop and the registry of open connections: each accepted connection is parked in the
// poller, served on the pool's threads when readable, and known to the registry so that Shutdown
// can end them all and wait for them.
#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "http/connection.h"
#include "http/headBlocks.h"
#include "http/listener.h"
#include "http/mailbox.h"
#include "http/poller.h"
#include "http/socket.h"
#include "http/workers.h"

namespace http {

namespace {

// Waits that grow from 5 ms to 1 s while accepting keeps failing, for example without descriptors.
class Backoff {
 public:
  void Wait() {
    delay_ = delay_ == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                    : std::min(delay_ * 2, kLongest);
    std::this_thread::sleep_for(delay_);
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_{0};
};

// Failures of accept(2) that concern one connection or a passing shortage, not the listener.
bool IsPassing(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

constexpr int kAcceptsAtOnce = 64;  // then the listener goes back to the poller, behind the rest

}  // namespace

struct Server::State final : Connection::Host {
  State(int listener_, std::string name_, Poller poller_, const ServeMux& mux_,
        ServerOptions options)
      : listener(listener_),
        name(std::move(name_)),
        mux(mux_),
        budget(options.budget, std::move(options.log)),
        poller(std::move(poller_)),
        workers(poller, Workers::BoundFromCores()),
        answers(std::make_shared<Inbox>([this](Watched* watched) { workers.Post(watched); })) {}

  ~State() { answers->Close(); }

  // The listener as the poller watches it: once readable, what waits is accepted.
  struct Acceptor final : Watched {
    explicit Acceptor(State& state) : state(state) {}
    void Ready() override { state.AcceptReady(); }
    State& state;
  };

  const int listener;      // owned by the Server, which outlives the pool's threads
  const std::string name;  // the bound address as errors print it
  const ServeMux& mux;
  Pressure budget;  // what the connections pin, and whom to close for room
  std::atomic<bool> stopping{false};
  Poller poller;
  Acceptor acceptor{*this};
  Backoff backoff;  // used by the one thread that holds the listener's readiness
  // A descriptor kept free for accepting a client when none is left, so that an idle connection
  // can make room for it; used by the thread that holds the listener's readiness.
  base::File reserve{OpenReserve()};

  static int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  // What the poller and the queue hold for a connection: a token that outlives it, so that a
  // wake-up still on its way when the connection ends (a deferred answer completed just as its
  // client reset) finds the token empty, or serving a later connection, which takes it as a
  // wake-up with nothing to do, and never a connection that is gone. Tokens are reused, never
  // freed while the server runs: as many as connections were ever open at once.
  struct Token final : Watched {
    void Ready() override EXCLUDES(mutex) {
      std::shared_ptr<Connection> held;
      {
        base::MutexLock lock(mutex);
        held = connection;
      }
      if (held) held->Ready();
    }
    base::Mutex mutex;
    std::shared_ptr<Connection> connection GUARDED_BY(mutex);
  };

  base::Mutex mutex;
  base::CondVar idle;
  // Every accepted connection, waiting, being served or deferred, with its token.
  std::unordered_map<Connection*, Token*> open GUARDED_BY(mutex);
  std::deque<Token> tokens GUARDED_BY(mutex);
  std::vector<Token*> free_tokens GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;  // no connection is admitted any more
  size_t peak GUARDED_BY(mutex) =
      0;  // the most connections open at once since the last idle moment
  std::optional<base::Error> failure GUARDED_BY(mutex);  // why accepting stopped for good

  Workers workers;  // after what its threads use, so they end before it goes
  // Where completed answers come back to, shared with every connection's mailbox; closed before
  // the pool goes, after which completing posts nothing.
  const std::shared_ptr<Inbox> answers;

  static constexpr size_t kBurst = 16;

  // Accepts what is waiting on the listener, then watches it again.
  void AcceptReady() {
    if (!reserve.valid()) reserve = base::File(OpenReserve());
    for (int i = 0; i < kAcceptsAtOnce; i++) {
      base::File connection(Accept());
      if (!connection.valid()) {
        const int errnum = errno;
        if (stopping) return;  // Shutdown is under way: the listener stays out of the poller
        if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
        if (errnum == EINTR) continue;
        if (!IsPassing(errnum)) {
          Fail(base::SystemError("accept tcp " + name + ": accept4", errnum));
          return;
        }
        if ((errnum == EMFILE || errnum == ENFILE) && AcceptInReserve(connection)) {
          // An idle connection closes for this one, and gives its descriptor back soon after.
        } else {
          backoff.Wait();
          break;
        }
      }
      backoff.Reset();
      ConfigureAccepted(connection.fd());
      try {
        Admit(std::move(connection));
      } catch (const std::bad_alloc&) {
        backoff.Wait();  // no memory for the connection just now: this client is turned away
        break;
      }
    }
    poller.Rearm(listener, &acceptor);
  }

  int Accept() const { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

  // Out of descriptors: accepts into the reserve's place when an idle connection goes for it.
  bool AcceptInReserve(base::File& connection) {
    if (!reserve.valid() || !budget.CloseIdle()) return false;
    reserve = base::File();
    connection = base::File(Accept());
    return connection.valid();
  }

  void Fail(base::Error error) EXCLUDES(mutex) {
    {
      base::MutexLock lock(mutex);
      failure = std::move(error);
    }
    workers.Stop();
  }

  // Takes a new connection in and watches it until its first request arrives.
  void Admit(base::File socket) EXCLUDES(mutex) {
    auto connection = std::make_shared<Connection>(std::move(socket), mux, *this);
    Connection* admitted = connection.get();
    if (!budget.Enter(admitted->tenant(), admitted->fd())) {
      Refuse(admitted->fd());
      return;
    }
    {
      base::MutexLock lock(mutex);
      if (closed) {
        budget.Leave(admitted->tenant());
        return;
      }
      Token* token = nullptr;
      if (free_tokens.empty()) {
        token = &tokens.emplace_back();
        // Room for every token to be free at once, so that giving one back cannot fail.
        free_tokens.reserve(tokens.size());
      } else {
        token = free_tokens.back();
        free_tokens.pop_back();
      }
      try {
        open.emplace(admitted, token);
      } catch (...) {
        free_tokens.push_back(token);
        budget.Leave(admitted->tenant());
        throw;
      }
      admitted->set_token(token);
      base::MutexLock hold(token->mutex);
      token->connection = std::move(connection);
      peak = std::max(peak, open.size());
    }
    if (!poller.Add(admitted->fd(), admitted->token())) Release(*admitted);
  }

  // A client for whom no room could be made: told so, then closed.
  static void Refuse(int socket) {
    static constexpr std::string_view kUnavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(socket, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  const std::shared_ptr<Inbox>& inbox() const override { return answers; }

  Pressure& pressure() override { return budget; }

  bool Watch(Connection& connection, Poller::Interest interest) override {
    return poller.Rearm(connection.fd(), connection.token(), interest);
  }

  // Forgets and closes a connection; under the lock, so Shutdown never touches a descriptor
  // number that has been reused.
  void Release(Connection& connection) override EXCLUDES(mutex) {
    std::shared_ptr<Connection> released;
    bool burst_over = false;
    {
      base::MutexLock lock(mutex);
      const auto found = open.find(&connection);
      if (found == open.end()) return;
      Token* token = found->second;
      {
        base::MutexLock hold(token->mutex);
        released = std::move(token->connection);
      }
      open.erase(found);
      free_tokens.push_back(token);  // room was made for it when the token was made
      budget.Leave(released->tenant());
      released->Close();
      if (open.empty()) {
        idle.SignalAll();
        burst_over = peak >= kBurst;
        peak = 0;
      }
    }
    released.reset();
    // A burst of connections leaves memory in many malloc arenas, and blocks kept for large heads;
    // once they are all gone it goes back to the system.
    if (burst_over) {
      FreeKeptHeadBlocks();
      malloc_trim(0);
    }
  }

  // Ends every connection: the waiting ones wake in the poller and see the end, the busy ones see
  // their next read or write fail. Then stops the pool and closes what it left, which is
  // everything still open when the pool had stopped already.
  void EndAll() EXCLUDES(mutex) {
    {
      base::MutexLock lock(mutex);
      closed = true;
      for (const auto& [connection, token] : open) ::shutdown(connection->fd(), SHUT_RDWR);
      while (!open.empty() && !workers.stopped()) idle.Wait(mutex);
    }
    workers.StopAndWait();
    answers->Close();
    std::vector<std::shared_ptr<Connection>> left;
    {
      base::MutexLock lock(mutex);
      for (const auto& [connection, token] : open) {
        base::MutexLock hold(token->mutex);
        budget.Leave(connection->tenant());
        left.push_back(std::move(token->connection));
        free_tokens.push_back(token);
      }
      open.clear();
    }
    for (const std::shared_ptr<Connection>& connection : left) connection->Close();
  }
};

namespace {

void IgnoreBrokenPipes() {
  // A client that goes away must never end the process; sendfile(2) cannot say MSG_NOSIGNAL.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, const ServeMux& mux,
                                                     ServerOptions options) {
  IgnoreBrokenPipes();
  base::Result<ListeningSocket> listening = ListenTcp(address);
  if (!listening) return base::Fail(listening.error());
  // Accepting runs on whichever thread the poller wakes, and must not block it.
  const int listener = listening->socket.fd();
  if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
    return base::Fail(base::SystemError("listen tcp " + listening->name + ": fcntl", errno));
  }
  base::Result<Poller> poller = Poller::New();
  if (!poller) return base::Fail(poller.error());
  auto state = std::make_unique<State>(listener, listening->name, std::move(*poller), mux,
                                       std::move(options));
  if (!state->poller.Add(listener, &state->acceptor)) {
    return base::Fail(base::SystemError("listen tcp " + listening->name + ": epoll_ctl", errno));
  }
  return std::unique_ptr<Server>(new Server(std::move(listening->socket), std::move(state)));
}

Server::Server(base::File socket, std::unique_ptr<State> state)
    : socket_(std::move(socket)), state_(std::move(state)) {}

Server::~Server() { Shutdown(); }

uint16_t Server::port() const { return BoundPort(socket_.fd()); }

base::Status Server::Serve() {
  state_->workers.Join();
  base::MutexLock lock(state_->mutex);
  if (state_->failure) return base::Fail(*state_->failure);
  return {};
}

void Server::Shutdown() {
  state_->stopping = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);  // stops accepting
  state_->EndAll();
}

base::Status ListenAndServe(std::string_view address, const ServeMux& mux, ServerOptions options) {
  base::Result<std::unique_ptr<Server>> server = Server::Listen(address, mux, std::move(options));
  if (!server) return base::Fail(server.error());
  return (*server)->Serve();
}

}  // namespace http
