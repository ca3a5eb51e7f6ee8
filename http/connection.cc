// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/controls.h"
#include "base/eintr.h"
#include "base/log.h"
#include "http/requestReader.h"
#include "http/socket.h"

namespace http {
namespace {

// Whether the peer reset the connection or it failed: what ends a deferred exchange. A client
// that only closed its sending side has not failed.
bool SocketFailed(int socket) {
  pollfd probe = {socket, 0, 0};
  return ::poll(&probe, 1, 0) != 0 && (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a closing connection reads and drops at most, so the client reads the last response
// before the close instead of a reset.
constexpr size_t kDrainLimit = 1 << 20;

constexpr size_t kSpareExchanges = 8;  // kept per thread for the next requests

}  // namespace

struct Connection::Exchange {
  RequestReader reader;
  std::unique_ptr<Response> response;  // while a request is answered
  bool responding = false;             // the handler has returned; the answer is going out
  std::string out;                     // canned bytes for the socket: 100 Continue, a refusal
  bool close_after_out = false;
  bool draining = false;  // our side is closed; the client's last bytes are read and dropped
  size_t drained = 0;
};

std::vector<std::unique_ptr<Connection::Exchange>>& Connection::SpareExchanges() {
  thread_local std::vector<std::unique_ptr<Exchange>> spare;
  return spare;
}

// The deferred exchange as its finisher sees it: the connection's response, behind the lock that
// the connection's own thread takes too, and dead once the connection is over.
class Connection::Deferred final : public DeferredResponse, public ResponseWriter {
 public:
  explicit Deferred(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~Deferred() override { Finish(); }

  ResponseWriter& writer() override { return *this; }
  void Finish() override {
    if (!std::exchange(finished_, true)) connection_->FinishDeferred();
  }

  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(connection_->mutex_);
    if (Live()) connection_->exchange_->response->SetHeader(name, value);
  }
  void WriteHeader(int status) override {
    std::lock_guard lock(connection_->mutex_);
    if (Live()) connection_->exchange_->response->WriteHeader(status);
  }
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(connection_->mutex_);
    return Live() && connection_->exchange_->response->Write(bytes);
  }
  bool WriteFile(int fd, uint64_t size) override {
    std::lock_guard lock(connection_->mutex_);
    return Live() && connection_->exchange_->response->WriteFile(fd, size);
  }
  bool PeerGone() override {
    std::lock_guard lock(connection_->mutex_);
    return !Live() || connection_->exchange_->response->PeerGone();
  }
  void Stream(std::function<bool(ResponseWriter&)> produce) override {
    std::lock_guard lock(connection_->mutex_);
    if (Live()) connection_->exchange_->response->Stream(std::move(produce));
  }

 private:
  bool Live() const { return !finished_ && connection_->state_ != State::kOver; }

  const std::shared_ptr<Connection> connection_;
  bool finished_ = false;
};

Connection::Connection(base::File socket, const ServeMux& mux, Host& host)
    : socket_(std::move(socket)), mux_(mux), host_(host) {}

Connection::~Connection() = default;

void Connection::Ready() {
  std::function<void()> gone;
  bool reset = false;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::kWatched:
      case State::kResumed:
        state_ = State::kServing;
        break;
      case State::kDeferred:
        // Only a reset or a failure wakes a deferred exchange; a wake-up meant for an earlier
        // connection of the same token finds the socket well and watches it again.
        if (!SocketFailed(socket_.fd())) {
          if (host_.Watch(*this, Poller::Interest::kFailure)) return;
        }
        state_ = State::kOver;
        gone = std::move(client_gone_);
        reset = true;
        break;
      case State::kServing:
      case State::kOver:
        return;  // a wake-up that another thread has answered already
    }
  }
  if (reset) {
    if (gone) gone();
    host_.Release(*this);
    return;
  }
  for (;;) {
    Next next = Next::kEnd;
    try {
      next = Advance();
    } catch (...) {
      // Out of memory while serving one client ends only that client's connection.
    }
    std::unique_lock lock(mutex_);
    if (next == Next::kDefer && deferred_finished_) continue;  // answered before the return
    if (next == Next::kEnd) {
      lock.unlock();
      host_.Release(*this);
      return;
    }
    state_ = next == Next::kDefer ? State::kDeferred : State::kWatched;
    const Poller::Interest interest = next == Next::kRead    ? Poller::Interest::kReadable
                                      : next == Next::kWrite ? Poller::Interest::kWritable
                                                             : Poller::Interest::kFailure;
    // Watched under the lock, so that a deferred answer finished meanwhile resumes the
    // connection only after this watch, never to have it undone by it. Once watched, another
    // thread may take the connection as soon as the lock is free.
    if (host_.Watch(*this, interest)) return;
    state_ = State::kOver;
    std::function<void()> gone = std::move(client_gone_);
    lock.unlock();
    if (gone) gone();
    host_.Release(*this);
    return;
  }
}

Connection::Next Connection::Advance() {
  const int socket = socket_.fd();
  if (!exchange_) {
    std::vector<std::unique_ptr<Exchange>>& spare = SpareExchanges();
    if (spare.empty()) {
      exchange_ = std::make_unique<Exchange>();
    } else {
      exchange_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  for (;;) {
    if (exchange_->draining) return Drain();
    if (exchange_->responding) {
      if (exchange_->response->Advance() == Response::Progress::kBlocked) {
        exchange_->response->Park();
        exchange_->reader.Trim();
        return Next::kWrite;
      }
      exchange_->responding = false;
      if (!exchange_->response->keep_alive()) {
        // A client that is gone is closed at once. Any other reads the answer before the close:
        // our side ends, and what the client still sends is read and dropped.
        if (!exchange_->response->PeerGone() && ::shutdown(socket, SHUT_WR) == 0) {
          exchange_->draining = true;
          continue;
        }
        return Next::kEnd;
      }
      // The client usually sends its next request only after reading this answer: wait at
      // once, the poller sees whatever has arrived meanwhile.
      if (!exchange_->reader.has_buffered()) {
        Rest();
        return Next::kRead;
      }
    }
    if (!exchange_->out.empty()) {
      const ssize_t n = base::RetryOnEintr([&] {
        return ::send(socket, exchange_->out.data(), exchange_->out.size(),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kWrite;
      if (n <= 0) return Next::kEnd;
      exchange_->out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (exchange_->close_after_out) {
      if (::shutdown(socket, SHUT_WR) != 0) return Next::kEnd;
      exchange_->draining = true;
      continue;
    }
    switch (exchange_->reader.Read(socket)) {
      case RequestReader::Outcome::kIdle:
        Rest();
        return Next::kRead;
      case RequestReader::Outcome::kEnd:
        return Next::kEnd;
      case RequestReader::Outcome::kMalformed:
        Reject(kBadRequest);
        continue;
      case RequestReader::Outcome::kHeaderTooLarge:
        Reject(kHeaderTooLarge);
        continue;
      case RequestReader::Outcome::kNotImplemented:
        Reject(kNotImplemented);
        continue;
      case RequestReader::Outcome::kContinue:
        exchange_->out = kContinue;
        continue;
      case RequestReader::Outcome::kRequest:
        break;
    }
    if (!Handle()) {
      // Whatever the handler sent stays unfinished; closing tells the client so.
      ::shutdown(socket, SHUT_RDWR);
      return Next::kEnd;
    }
    exchange_->responding = true;
    std::lock_guard lock(mutex_);
    if (deferred_ && !deferred_finished_) return Next::kDefer;
  }
}

void Connection::Rest() {
  Response::Give(std::move(exchange_->response));
  exchange_->reader.Rest();
  if (exchange_->reader.in_request() || exchange_->reader.has_buffered()) return;
  std::vector<std::unique_ptr<Exchange>>& spare = SpareExchanges();
  if (spare.size() < kSpareExchanges) spare.push_back(std::move(exchange_));
  exchange_.reset();
}

Connection::Next Connection::Drain() {
  char scratch[4096];
  while (exchange_->drained < kDrainLimit) {
    const ssize_t n = ReceiveAvailable(socket_.fd(), scratch, sizeof scratch);
    if (n == kNothingAvailable) return Next::kRead;
    if (n <= 0) break;
    exchange_->drained += static_cast<size_t>(n);
  }
  return Next::kEnd;
}

bool Connection::Handle() {
  if (!exchange_->response) exchange_->response = Response::Take(socket_.fd(), this);
  {
    std::lock_guard lock(mutex_);
    deferred_ = deferred_finished_ = false;
    client_gone_ = nullptr;
  }
  const Request& request = exchange_->reader.request();
  exchange_->response->Begin(request, exchange_->reader.version(), exchange_->reader.keep_alive());
  try {
    mux_.Serve(*exchange_->response, request);
    return true;
  } catch (const std::exception& error) {
    base::Log("http: handler failed: " + base::EscapeControls(error.what()));
  } catch (...) {
    base::Log("http: handler failed");
  }
  return false;
}

void Connection::Reject(std::string_view response) {
  exchange_->out = response;
  exchange_->close_after_out = true;
}

std::shared_ptr<DeferredResponse> Connection::Defer(std::function<void()> client_gone) {
  std::lock_guard lock(mutex_);
  deferred_ = true;
  deferred_finished_ = false;
  client_gone_ = std::move(client_gone);
  exchange_->response->StopWaiting();
  return std::make_shared<Deferred>(shared_from_this());
}

void Connection::FinishDeferred() {
  {
    std::lock_guard lock(mutex_);
    if (deferred_finished_) return;
    deferred_finished_ = true;
    client_gone_ = nullptr;
    // While the handler has not returned yet, its thread goes on by itself.
    if (state_ != State::kDeferred) return;
    state_ = State::kResumed;
  }
  host_.Resume(*this);
}

void Connection::Close() {
  std::function<void()> gone;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kDeferred) gone = std::move(client_gone_);
    state_ = State::kOver;
    if (exchange_ && exchange_->response) exchange_->response->Abandon();
    socket_ = base::File();
  }
  if (gone) gone();
}

namespace {

// Serves one connection on the calling thread: the socket is polled for what it waits for.
class OneConnection final : public Connection::Host {
 public:
  bool Watch(Connection&, Poller::Interest interest) override {
    interest_ = interest;
    return true;
  }
  void Resume(Connection&) override { resumed_ = true; }
  void Release(Connection& connection) override {
    over_ = true;
    connection.Close();
  }

  void Run(Connection& connection) {
    connection.Ready();
    while (!over_) {
      const short events = interest_ == Poller::Interest::kReadable   ? POLLIN
                           : interest_ == Poller::Interest::kWritable ? POLLOUT
                                                                      : 0;
      pollfd wait{connection.fd(), events, 0};
      // A deferred exchange is finished on another thread: look again now and then.
      const int timeout = interest_ == Poller::Interest::kFailure ? 10 : -1;
      base::RetryOnEintr([&] { return ::poll(&wait, 1, timeout); });
      if (interest_ == Poller::Interest::kFailure && wait.revents == 0 && !resumed_) continue;
      resumed_ = false;
      connection.Ready();
    }
  }

 private:
  Poller::Interest interest_ = Poller::Interest::kReadable;
  std::atomic<bool> resumed_{false};
  bool over_ = false;
};

}  // namespace

void ServeConnection(int socket, const ServeMux& mux) noexcept {
  try {
    // A second descriptor of the socket, so the connection's owner leaves the caller's one open.
    base::File own(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return;
    ::fcntl(own.fd(), F_SETFL, ::fcntl(own.fd(), F_GETFL) | O_NONBLOCK);
    OneConnection host;
    auto connection = std::make_shared<Connection>(std::move(own), mux, host);
    host.Run(*connection);
  } catch (...) {
  }
}

}  // namespace http
