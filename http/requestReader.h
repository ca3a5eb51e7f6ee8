// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the requests of a connection, one after another, with Beast's parser: the request line
// and header into a reused Request, the body (any length, any method) read and thrown away in
// bounded memory. One reader serves the connections its thread picks up in turn; pipelined
// requests wait in its buffer, the start of a request not yet complete goes with the connection
// when it is parked. Used by one thread only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

class RequestReader {
 public:
  enum class Outcome {
    kRequest,         // a whole request was read
    kEnd,             // the peer closed or the connection failed; nothing to answer
    kMalformed,       // answer 400 and close
    kHeaderTooLarge,  // answer 431 and close
    kIdle,            // no complete request has arrived, nor more bytes for now: park
  };

  // Starts reading `socket`, with the bytes it had received before it was parked; `pending` is
  // left empty.
  void Attach(int socket, std::string& pending);

  // Hands what has arrived of the next request to `pending`, sized to fit, and empties the buffer.
  void Detach(std::string& pending);

  // Reads the next request into `request`, whose strings keep their capacity between requests.
  Outcome Read(Request& request);

  // Whether bytes of a further request wait in the buffer.
  bool has_buffered() const { return buffer_.size() > 0; }

  // Of the last request read: 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  // Of the last request read: whether the client allows another request on the connection.
  bool keep_alive() const { return keep_alive_; }

 private:
  enum class Filled { kMore, kEnd, kNothingYet };

  // Reads more bytes into the buffer; `wait` blocks until some arrive.
  Filled Fill(bool wait);

  int socket_ = -1;
  boost::beast::flat_buffer buffer_;
  std::vector<std::pair<std::string, std::string>> spare_headers_;
  int version_ = 11;
  bool keep_alive_ = false;
};

}  // namespace http
