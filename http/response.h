// SPDX-License-Identifier: GPL-3.0-or-later
// The ResponseWriter of one connection, reused for each of its requests: the body's framing. It
// frames the body with the handler's Content-Length, else as chunks (HTTP/1.1) or, for HTTP/1.0,
// with a length counted when the whole body fits the buffer and until the close otherwise. Small
// writes are coalesced in one bounded buffer; large writes, shared bytes and files go to the
// socket without a copy, through the Outbox. A handler's write waits for room, but what is left
// when the handler returns (the rest of a file, a streamed body, the last piece of a body, a
// deferred answer) goes out from the poller through Advance, holding no thread while the client
// reads. Used by one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/outbox.h"

namespace http {

// What a response asks of its connection when the handler defers the exchange.
class Deferrer {
 public:
  virtual Completion Defer(std::function<void()> client_gone) = 0;
  // What the response pins changed while its handler runs: counted at once.
  virtual void Recount() = 0;

 protected:
  ~Deferrer() = default;
};

class Response final : public ResponseWriter {
 public:
  enum class Progress {
    kDone,     // the response is complete, or the client is gone (see keep_alive)
    kBlocked,  // the socket is full: call again once it is writable
  };

  // Bytes of body coalesced before they go out; also the most an HTTP/1.0 body may be for its
  // length to be counted.
  static constexpr size_t kBufferSize = 16 * 1024;

  Response();
  ~Response() override;

  // A response for `socket`, one that this thread was given back when there is one, so that a
  // keep-alive client's next request costs no allocation.
  static std::unique_ptr<Response> Take(int socket, Deferrer* deferrer);
  // Takes back a response that is done with, for the thread's next request.
  static void Give(std::unique_ptr<Response> response);

  // Starts the response to `request`, which outlives it; `keep_alive` is whether the client
  // allows another request. Writes may wait for the socket until Advance is called.
  void Begin(const Request& request, int version, bool keep_alive);

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteFile(int fd, uint64_t size) override;
  bool PeerGone() override;
  void Stream(std::function<bool(ResponseWriter&)> produce) override;
  void Hold(uint64_t bytes) override;
  Completion Defer(std::function<void()> client_gone) override;

  // Writes a deferred exchange's answer as the handler's calls would have, without waiting for
  // the socket; bytes that complete a declared body go out from their shared buffer.
  void Apply(Answer answer);

  // Once the handler is done: sends what is left, runs a streamed body's producer and ends the
  // body, as far as the socket takes it now.
  Progress Advance();

  // The memory the response keeps for its client: bytes waiting to go out and what the body's
  // source holds.
  uint64_t pinned() const { return outbox_.copied() + (buffer_ ? kBufferSize : 0) + held_; }

  // Gives the body buffer back while the response waits for the client with it empty.
  void Park();

  // After Advance is done: whether the connection may carry another request.
  bool keep_alive() const { return !broken_ && WillKeepAlive(); }
  // Whether a send failed: the peer is gone.
  bool broken() const { return broken_; }
  // Ends the response at once: the client is gone, nothing more is sent.
  void Abandon();

 private:
  enum class Framing { kLength, kChunked, kUntilClose };
  // How far the response has gone, in this order.
  enum class Stage {
    kHeaders,   // the handler sets headers
    kSealed,    // the status and the headers are fixed (Seal)
    kHeadSent,  // the head has gone to the outbox; the body follows it
    kEnded,     // the body's end has been framed
  };
  bool sealed() const { return stage_ >= Stage::kSealed; }

  // Freezes the status and the headers: what they say about the body is read once, here.
  void Seal();
  // Whether another write of `size` bytes is taken: the status allows a body, the peer is there,
  // and a declared length is not exceeded.
  bool Accepts(uint64_t size) const;
  // Bytes that complete a declared body, sent from the buffer they are shared in.
  bool WriteShared(const SharedBytes& bytes);
  // Sends the head if it has not gone out, then the buffered bytes and `extra` as body; `last`
  // adds the end of a chunked body. `shared`, when given, holds `extra`.
  bool Flush(std::string_view extra, bool more, bool last, const SharedBytes* shared = nullptr);
  // Fixes the framing of a body that goes out before the handler is done, and formats the head.
  void StartStreaming();
  void FormatHead(std::optional<uint64_t> length, bool chunked, bool has_body);
  // Frames the end of the body and sends what is buffered.
  void Finish();
  // Sends the head, and with it what is buffered, when the handler is done before either left.
  void FinishUnsent();
  bool SendFileBody(int fd, uint64_t size);
  bool CopyFileBody(int fd, uint64_t size);
  // While the handler runs: waits until what the outbox holds (the rest of a file) is out, so
  // that the handler learns whether it went whole. False when the response broke off.
  bool Settle();
  // Sends the pieces after what waits; the socket is waited for, unless the response may not
  // wait or `may_keep` allows it to keep what the socket does not take.
  bool Send(iovec* pieces, size_t count, bool more, bool may_keep = false,
            const SharedBytes* shared = nullptr);
  // Notes what a send found: a broken connection, a truncated file.
  Outbox::Sent Note(Outbox::Sent sent);
  // The handler wrote nothing at all: a 500, logged, unless the client is gone.
  void AnswerNothingWritten();
  bool WillKeepAlive() const;
  // The body buffer, taken again after Park.
  char* Buffer();

  int socket_ = -1;
  Deferrer* deferrer_ = nullptr;
  const Request* request_ = nullptr;
  bool may_wait_ = true;
  Stage stage_ = Stage::kHeaders;

  // The request being answered.
  bool head_method_ = false;
  bool http10_ = false;
  bool client_keep_alive_ = false;

  // Status and headers; header entries beyond `header_count_` are kept only for their capacity.
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t header_count_ = 0;

  // Read from the sealed headers.
  bool body_allowed_ = true;
  std::optional<uint64_t> declared_;  // a valid Content-Length of the handler
  bool has_type_ = false;
  bool has_date_ = false;
  bool handler_close_ = false;  // the handler set "Connection: close"

  // Progress.
  uint64_t accepted_ = 0;  // body bytes taken from the handler (for HEAD: counted, then dropped)
  Framing framing_ = Framing::kLength;
  bool closing_ = false;    // the connection closes after this response
  bool broken_ = false;     // a send failed: the peer is gone
  bool truncated_ = false;  // a file ended or failed early: the body must not look whole

  std::string head_;
  std::unique_ptr<char[]> buffer_;  // none while parked empty
  size_t buffered_ = 0;
  Outbox outbox_;

  std::function<bool(ResponseWriter&)> producer_;  // a streamed body's source
  uint64_t held_ = 0;                              // what the producer holds, by Hold
};

}  // namespace http
