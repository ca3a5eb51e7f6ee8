// The accept loop: one detached thread per accepted connection, all of them known to a registry
// so that Shutdown can end them and wait for them.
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
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "http/connection.h"
#include "http/listener.h"
#include "http/socket.h"

namespace http {

struct Server::State {
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<int> open;  // sockets of live connection threads
  bool closed = false;           // no connection is admitted any more
  size_t peak = 0;               // the most connections open at once since the last idle moment

  static constexpr size_t kBurst = 16;

  // Takes a new connection into account; false once the server is shutting down.
  bool Admit(int socket) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    open.insert(socket);
    peak = std::max(peak, open.size());
    return true;
  }

  // Forgets and closes a connection's socket; under the lock, so Shutdown never touches a
  // descriptor number that has been reused.
  void Release(int socket) {
    bool burst_over = false;
    {
      std::lock_guard lock(mutex);
      open.erase(socket);
      ::close(socket);
      if (open.empty()) {
        idle.notify_all();
        burst_over = peak >= kBurst;
        peak = 0;
      }
    }
    // The threads of a burst of connections leave memory in many malloc arenas; once they are
    // all gone it goes back to the system.
    if (burst_over) malloc_trim(0);
  }

  void EndAllAndWait() {
    std::unique_lock lock(mutex);
    closed = true;
    for (int socket : open) ::shutdown(socket, SHUT_RDWR);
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
  return std::unique_ptr<Server>(new Server(listening->fd, std::move(listening->name), mux));
}

Server::Server(int socket, std::string name, const ServeMux& mux)
    : socket_(socket), name_(std::move(name)), mux_(mux), state_(std::make_shared<State>()) {}

Server::~Server() {
  Shutdown();
  ::close(socket_);
}

uint16_t Server::port() const { return BoundPort(socket_); }

base::Status Server::Serve() {
  Backoff backoff;
  for (;;) {
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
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
    ConfigureAccepted(connection);
    if (!state_->Admit(connection)) {
      ::close(connection);
      continue;
    }
    try {
      std::thread([state = state_, connection, &mux = mux_] {
        ServeConnection(connection, mux);
        state->Release(connection);
      }).detach();
    } catch (const std::system_error&) {
      state_->Release(connection);  // no thread to be had just now: this client is turned away
      backoff.Wait();
    }
  }
}

void Server::Shutdown() {
  state_->stopping = true;
  ::shutdown(socket_, SHUT_RDWR);  // wakes a blocked accept
  state_->EndAllAndWait();
}

base::Status ListenAndServe(std::string_view address, const ServeMux& mux) {
  base::Result<std::unique_ptr<Server>> server = Server::Listen(address, mux);
  if (!server) return std::unexpected(server.error());
  return (*server)->Serve();
}

}  // namespace http
