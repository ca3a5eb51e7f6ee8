// SPDX-License-Identifier: GPL-3.0-or-later
// The ResponseWriter of one connection, reused for each of its requests. It frames the body with
// the handler's Content-Length, else as chunks (HTTP/1.1) or, for HTTP/1.0, with a length counted
// when the whole body fits the buffer and until the close otherwise. Small writes are coalesced in
// one bounded buffer; large writes and files go to the socket without a copy. Used by its
// connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

class Response final : public ResponseWriter {
 public:
  // Bytes of body coalesced before they go out; also the most an HTTP/1.0 body may be for its
  // length to be counted.
  static constexpr size_t kBufferSize = 16 * 1024;

  explicit Response(int socket);

  // Points the response at another connection's socket, keeping the buffers.
  void Attach(int socket) { socket_ = socket; }

  // Starts the response to `request`; `keep_alive` is whether the client allows another request.
  void Begin(const Request& request, int version, bool keep_alive);

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteFile(int fd, uint64_t size) override;
  bool PeerGone() override;

  // Sends the rest of the response; true when the connection may carry another request.
  bool Finish();

 private:
  enum class Framing { kLength, kChunked, kUntilClose };

  // Freezes the status and the headers: what they say about the body is read once, here.
  void Seal();
  // Whether another write of `size` bytes is taken: the status allows a body, the peer is there,
  // and a declared length is not exceeded.
  bool Accepts(uint64_t size) const;
  // Sends the head if it has not gone out, then the buffered bytes and `extra` as body; `last`
  // adds the end of a chunked body.
  bool Flush(std::string_view extra, bool more, bool last);
  // Fixes the framing of a body that goes out before the handler is done, and formats the head.
  void StartStreaming();
  void FormatHead(std::optional<uint64_t> length, bool chunked, bool has_body);
  // Sends the head, and with it what is buffered, when the handler is done before either left.
  void FinishUnsent();
  bool SendFileBody(int fd, uint64_t size);
  bool CopyFileBody(int fd, uint64_t size);
  bool WillKeepAlive() const;

  int socket_;

  // The request being answered.
  bool head_method_ = false;
  bool http10_ = false;
  bool client_keep_alive_ = false;

  // Status and headers; header entries beyond `header_count_` are kept only for their capacity.
  int status_ = 0;
  bool sealed_ = false;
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
  bool head_sent_ = false;
  Framing framing_ = Framing::kLength;
  bool closing_ = false;    // the connection closes after this response
  bool broken_ = false;     // a send failed: the peer is gone
  bool truncated_ = false;  // a file ended or failed early: the body must not look whole

  std::string head_;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
};

}  // namespace http
