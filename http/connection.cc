// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/connection.h"

#include <linux/tcp.h>  // a tcp_info that counts the bytes moved
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/eintr.h"
#include "base/log.h"
#include "http/requestReader.h"
#include "http/socket.h"
#include "http/spares.h"

namespace http {
namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a closing connection reads and drops at most, so the client reads the last response
// before the close instead of a reset.
constexpr size_t kDrainLimit = 1 << 20;

// What the socket has received and seen acknowledged, ever: the client's progress both ways.
uint64_t BytesMoved(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

constexpr size_t kSpareExchanges = 8;  // kept per thread for the next requests
constexpr size_t kSpareMailboxes = 8;

}  // namespace

struct Connection::Exchange {
  RequestReader reader;
  std::unique_ptr<Response> response;  // from the first request handled on until the rest
  std::string canned;                  // bytes for the socket: 100 Continue, a refusal
  bool close_after_canned = false;
  size_t drained = 0;
};

Connection::Connection(base::File socket, const ServeMux& mux, Host& host)
    : socket_(std::move(socket)), mux_(mux), host_(host) {}

Connection::~Connection() = default;

void Connection::Ready() {
  {
    base::MutexLock lock(mutex_);
    if (busy_ || closed_) return;
    busy_ = true;
  }
  for (;;) {
    Next next = Next::kEnd;
    try {
      do {
        next = Step();
      } while (next == Next::kGoOn);
    } catch (...) {
      // Out of memory while serving one client ends only that client's connection.
      next = Next::kEnd;
    }
    if (next == Next::kEnd) break;
    if (!Account()) continue;
    const Poller::Interest interest = next == Next::kReadable   ? Poller::Interest::kReadable
                                      : next == Next::kWritable ? Poller::Interest::kWritable
                                                                : Poller::Interest::kHangUp;
    base::MutexLock lock(mutex_);
    if (next == Next::kAnswer && !mailbox_->Wait()) continue;  // it came meanwhile
    // Watched under the lock, so that a thread woken meanwhile, by the poller or by an answer,
    // serves the connection only after this watch, never to have it undone by it.
    if (host_.Watch(*this, interest)) {
      busy_ = false;
      return;
    }
    break;
  }
  End();
}

Connection::Next Connection::Step() {
  if (tenant_.shed()) return Shed();
  switch (phase_) {
    case Phase::kReading:
      return Read();
    case Phase::kHandling:
      return Handle();
    case Phase::kDeferred:
      return AwaitAnswer();
    case Phase::kWriting:
      return Write();
    case Phase::kDraining:
      return Drain();
    case Phase::kClosing:
      break;
  }
  return Next::kEnd;
}

Connection::Next Connection::Read() {
  if (!exchange_ && !Spares<std::unique_ptr<Exchange>, kSpareExchanges>::Take(exchange_)) {
    exchange_ = std::make_unique<Exchange>();
  }
  if (!exchange_->canned.empty()) {
    if (const Next sent = SendCanned(); sent != Next::kGoOn) return sent;
  }
  if (exchange_->close_after_canned) {
    if (::shutdown(socket_.fd(), SHUT_WR) != 0) return Next::kEnd;
    phase_ = Phase::kDraining;
    return Next::kGoOn;
  }
  switch (exchange_->reader.Read(socket_.fd())) {
    case RequestReader::Outcome::kIdle:
      Rest();
      return Next::kReadable;
    case RequestReader::Outcome::kEnd:
      return Next::kEnd;
    case RequestReader::Outcome::kMalformed:
      Reject(kBadRequest);
      break;
    case RequestReader::Outcome::kHeaderTooLarge:
      Reject(kHeaderTooLarge);
      break;
    case RequestReader::Outcome::kNotImplemented:
      Reject(kNotImplemented);
      break;
    case RequestReader::Outcome::kContinue:
      exchange_->canned = kContinue;
      break;
    case RequestReader::Outcome::kRequest:
      phase_ = Phase::kHandling;
      break;
    case RequestReader::Outcome::kGrow:
      if (Report(exchange_->reader.wanted())) {
        exchange_->reader.Grant(exchange_->reader.wanted());
        break;
      }
      // Refused: the head pins what it has read, not the room it asked for.
      Report(exchange_->reader.buffered());
      Reject(kUnavailable);
      break;
  }
  return Next::kGoOn;
}

Connection::Next Connection::Handle() {
  if (!exchange_->response) exchange_->response = Response::Take(socket_.fd(), this);
  Response& response = *exchange_->response;
  const Request& request = exchange_->reader.request();
  deferred_ = false;
  response.Begin(request, exchange_->reader.version(), exchange_->reader.keep_alive());
  try {
    mux_.Serve(response, request);
    phase_ = deferred_ ? Phase::kDeferred : Phase::kWriting;
    return Next::kGoOn;
  } catch (const std::exception& error) {
    base::Log("http: handler failed: " + base::ForLog(error.what()));
  } catch (...) {
    base::Log("http: handler failed");
  }
  // Whatever the handler sent stays unfinished; closing tells the client so.
  ::shutdown(socket_.fd(), SHUT_RDWR);
  return Next::kEnd;
}

Connection::Next Connection::AwaitAnswer() {
  std::optional<Answer> answer = mailbox_->Take();
  // A client that closed, as a browser leaving a page does, waits for nothing any more: its
  // end wakes the connection however many pipelined bytes wait unread behind the request.
  if (!answer) return ClientLeft() ? Next::kEnd : Next::kAnswer;
  {
    base::MutexLock lock(mutex_);
    client_gone_ = nullptr;
  }
  exchange_->response->Apply(std::move(*answer));
  phase_ = Phase::kWriting;
  return Next::kGoOn;
}

Connection::Next Connection::Write() {
  if (exchange_->response->Advance() == Response::Progress::kBlocked) {
    exchange_->response->Park();
    exchange_->reader.Trim();
    return Next::kWritable;
  }
  return AfterAnswer();
}

Connection::Next Connection::AfterAnswer() {
  if (!exchange_->response->keep_alive()) {
    // A client that is gone is closed at once. Any other reads the answer before the close: our
    // side ends, and what the client still sends is read and dropped.
    if (!PeerGone() && ::shutdown(socket_.fd(), SHUT_WR) == 0) {
      phase_ = Phase::kDraining;
      return Next::kGoOn;
    }
    return Next::kEnd;
  }
  phase_ = Phase::kReading;
  // The client usually sends its next request only after reading this answer: wait at once,
  // the poller sees whatever has arrived meanwhile.
  if (exchange_->reader.has_buffered()) return Next::kGoOn;
  Rest();
  return Next::kReadable;
}

Connection::Next Connection::Drain() {
  char scratch[4096];
  while (exchange_->drained < kDrainLimit) {
    const ssize_t n = ReceiveAvailable(socket_.fd(), scratch, sizeof scratch);
    if (n == kNothingAvailable) return Next::kReadable;
    if (n <= 0) break;
    exchange_->drained += static_cast<size_t>(n);
  }
  return Next::kEnd;
}

Connection::Next Connection::SendCanned() {
  std::string& canned = exchange_->canned;
  while (!canned.empty()) {
    const ssize_t n = base::RetryOnEintr([&] {
      return ::send(socket_.fd(), canned.data(), canned.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kWritable;
    if (n <= 0) return Next::kEnd;
    canned.erase(0, static_cast<size_t>(n));
  }
  return Next::kGoOn;
}

void Connection::Reject(std::string_view response) {
  exchange_->canned = response;
  exchange_->close_after_canned = true;
}

void Connection::Rest() {
  if (mailbox_) {
    Spares<std::shared_ptr<Mailbox>, kSpareMailboxes>::Give(std::move(mailbox_));
    mailbox_.reset();
  }
  Response::Give(std::move(exchange_->response));
  exchange_->reader.Rest();
  if (exchange_->reader.in_request() || exchange_->reader.has_buffered()) return;
  Spares<std::unique_ptr<Exchange>, kSpareExchanges>::Give(std::move(exchange_));
  exchange_.reset();
}

bool Connection::Account() {
  const uint64_t head = exchange_ ? exchange_->reader.buffered() : 0;
  if (Report(head)) return true;
  if (Standing() != Pressure::Standing::kReading || head <= RequestReader::kFreeHead) return true;
  Reject(kUnavailable);
  return false;
}

bool Connection::Report(uint64_t head) {
  const uint64_t moved = BytesMoved(socket_.fd());
  const uint64_t progress = moved > moved_ ? moved - moved_ : 0;
  moved_ = std::max(moved, moved_);
  uint64_t pinned = head;
  if (exchange_ && exchange_->response) pinned += exchange_->response->pinned();
  return host_.pressure().Report(tenant_, Standing(), pinned, progress);
}

Pressure::Standing Connection::Standing() const {
  switch (phase_) {
    case Phase::kReading:
      if (!exchange_ || exchange_->close_after_canned) return Pressure::Standing::kIdle;
      return exchange_->reader.in_request() || exchange_->reader.has_buffered()
                 ? Pressure::Standing::kReading
                 : Pressure::Standing::kIdle;
    case Phase::kHandling:
    case Phase::kDeferred:
      return Pressure::Standing::kBusy;
    case Phase::kWriting:
      return Pressure::Standing::kWriting;
    case Phase::kDraining:
    case Phase::kClosing:
      break;
  }
  return Pressure::Standing::kIdle;
}

Connection::Next Connection::Shed() {
  if (phase_ == Phase::kDraining) return Drain();
  if (phase_ != Phase::kReading || !exchange_) return Next::kEnd;
  if (!exchange_->close_after_canned) {
    if (!exchange_->reader.in_request()) return Next::kEnd;
    Reject(kUnavailable);
  }
  return Read();
}

bool Connection::PeerGone() const {
  return (exchange_ && exchange_->response && exchange_->response->broken()) ||
         http::PeerGone(socket_.fd());
}

bool Connection::ClientLeft() const {
  return (exchange_ && exchange_->response && exchange_->response->broken()) ||
         ProbePeer(socket_.fd()) != PeerState::kOpen;
}

Completion Connection::Defer(std::function<void()> client_gone) {
  if (!mailbox_ && !Spares<std::shared_ptr<Mailbox>, kSpareMailboxes>::Take(mailbox_)) {
    mailbox_ = std::make_shared<Mailbox>();
  }
  deferred_ = true;
  {
    base::MutexLock lock(mutex_);
    client_gone_ = std::move(client_gone);
  }
  return Completion(mailbox_, mailbox_->Expect(host_.inbox(), token_));
}

void Connection::End() {
  phase_ = Phase::kClosing;
  if (mailbox_) mailbox_->Close();
  std::function<void()> gone;
  {
    base::MutexLock lock(mutex_);
    gone = std::move(client_gone_);
    client_gone_ = nullptr;
  }
  if (gone) gone();
  host_.Release(*this);
}

void Connection::Close() {
  if (mailbox_) mailbox_->Close();
  std::function<void()> gone;
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    gone = std::move(client_gone_);
    client_gone_ = nullptr;
  }
  if (exchange_ && exchange_->response) exchange_->response->Abandon();
  socket_ = base::File();
  if (gone) gone();
}

}  // namespace http
