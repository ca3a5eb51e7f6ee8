// Reads the requests of one connection, one after another, with Beast's parser: the request line
// and header into a reused Request, the body (any length, any method) read and thrown away in
// bounded memory. The read buffer is reused across requests, so pipelined requests wait in it.
// Used by its connection's thread only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"

namespace http {

class RequestReader {
 public:
  enum class Outcome {
    kRequest,         // a whole request was read
    kEnd,             // the peer closed or the connection failed; nothing to answer
    kMalformed,       // answer 400 and close
    kHeaderTooLarge,  // answer 431 and close
  };

  explicit RequestReader(int socket);

  // Reads the next request into `request`, whose strings keep their capacity between requests.
  Outcome Read(Request& request);

  // Of the last request read: 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  // Of the last request read: whether the client allows another request on the connection.
  bool keep_alive() const { return keep_alive_; }

 private:
  // Reads more bytes into the buffer; false at the end of the stream or on an error.
  bool Fill();

  int socket_;
  boost::beast::flat_buffer buffer_;
  std::vector<std::pair<std::string, std::string>> spare_headers_;
  int version_ = 11;
  bool keep_alive_ = false;
};

}  // namespace http
