// The accept loop and the registry of open connections: each accepted connection is parked in the
// poller, served on the pool's threads when readable, and known to the registry so that Shutdown
// can end them all and wait for them.
#include "http/server.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>

#include "http/connection.h"
#include "http/listener.h"
#include "http/poller.h"
#include "http/socket.h"
#include "http/workers.h"

namespace http {

struct Server::State {
  State(Poller poller_, const ServeMux& mux_)
      : mux(mux_),
        poller(std::move(poller_)),
        workers(poller, [this](void* token) { ServeReady(static_cast<Connection*>(token)); }) {}

  const ServeMux& mux;
  std::atomic<bool> stopping{false};
  Poller poller;
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<Connection*> open;  // every accepted connection, idle or being served
  bool closed = false;                   // no connection is admitted any more
  size_t peak = 0;  // the most connections open at once since the last idle moment
  Workers workers;  // last, so its threads end before the rest goes

  static constexpr size_t kBurst = 16;

  // Takes a new connection in and parks it until its first request arrives; false once the
  // server is shutting down.
  bool Admit(base::File socket) {
    auto connection = std::make_unique<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      open.insert(connection.get());
      peak = std::max(peak, open.size());
    }
    Connection* parked = connection.release();
    if (!poller.Add(parked->socket.fd(), parked)) Release(parked);
    return true;
  }

  // Runs on a pool thread: serves what arrived, then parks the connection again or ends it.
  void ServeReady(Connection* connection) {
    thread_local ConnectionServer server;
    if (server.Serve(*connection, mux) == ConnectionServer::Outcome::kIdle &&
        poller.Rearm(connection->socket.fd(), connection)) {
      return;
    }
    Release(connection);
  }

  // Forgets and closes a connection; under the lock, so Shutdown never touches a descriptor
  // number that has been reused.
  void Release(Connection* connection) {
    bool burst_over = false;
    {
      std::lock_guard lock(mutex);
      open.erase(connection);
      delete connection;
      if (open.empty()) {
        idle.notify_all();
        burst_over = peak >= kBurst;
        peak = 0;
      }
    }
    // A burst of connections leaves memory in many malloc arenas; once they are all gone it goes
    // back to the system.
    if (burst_over) malloc_trim(0);
  }

  // Ends every connection: the idle ones wake in the poller and see the end, the busy ones see
  // their next read or write fail.
  void EndAllAndWait() {
    std::unique_lock lock(mutex);
    closed = true;
    for (Connection* connection : open) ::shutdown(connection->socket.fd(), SHUT_RDWR);
    idle.wait(lock, [this] { return open.empty(); });
  }
};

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
    case EAGAIN:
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

void IgnoreBrokenPipes() {
  // A client that goes away must never end the process; sendfile(2) cannot say MSG_NOSIGNAL.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                     const ServeMux& mux) {
  IgnoreBrokenPipes();
  base::Result<ListeningSocket> listening = ListenTcp(address);
  if (!listening) return std::unexpected(listening.error());
  base::Result<Poller> poller = Poller::New();
  if (!poller) return std::unexpected(poller.error());
  auto state = std::make_shared<State>(std::move(*poller), mux);
  state->workers.Start();
  return std::unique_ptr<Server>(
      new Server(std::move(listening->socket), std::move(listening->name), std::move(state)));
}

Server::Server(base::File socket, std::string name, std::shared_ptr<State> state)
    : socket_(std::move(socket)), name_(std::move(name)), state_(std::move(state)) {}

Server::~Server() { Shutdown(); }

uint16_t Server::port() const { return BoundPort(socket_.fd()); }

base::Status Server::Serve() {
  Backoff backoff;
  for (;;) {
    base::File connection(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      const int errnum = errno;
      if (state_->stopping) return {};
      if (errnum == EINTR) continue;
      if (IsPassing(errnum)) {
        backoff.Wait();
        continue;
      }
      return std::unexpected(base::SystemError("accept tcp " + name_ + ": accept4", errnum));
    }
    backoff.Reset();
    ConfigureAccepted(connection.fd());
    try {
      state_->Admit(std::move(connection));
    } catch (const std::bad_alloc&) {
      backoff.Wait();  // no memory for the connection just now: this client is turned away
    }
  }
}

void Server::Shutdown() {
  state_->stopping = true;
  ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes a blocked accept
  state_->EndAllAndWait();
  state_->workers.StopAndWait();
}

base::Status ListenAndServe(std::string_view address, const ServeMux& mux) {
  base::Result<std::unique_ptr<Server>> server = Server::Listen(address, mux);
  if (!server) return std::unexpected(server.error());
  return (*server)->Serve();
}

}  // namespace http
