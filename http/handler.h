// SPDX-License-Identifier: GPL-3.0-or-later
// What a request handler sees: the Request read from the client, the ResponseWriter it answers
// through, and the Handler type the router holds. A Request is only read by its handler; a
// ResponseWriter belongs to the request's thread until the handler returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request {
  std::string method;  // as sent, for example "GET"
  std::string target;  // the raw request target, for example "/path/YQ%3D%3D?x=1"
  // The target's path, percent-decoded, without the query. Decoding comes before the router's
  // cleaning, so an escaped "/" (%2F) counts as a "/": "/a%2F%2Fb" is redirected to "/a/b".
  std::string path;
  std::string query;  // the raw text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
};

// The response under construction. Set headers first, then the status, then write the body.
// Headers set after the status has been sent are ignored. Writes after the client went away
// return false and do nothing; handlers may ignore that.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Replaces any header of the same name (names compare without regard to case).
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;

  // Sets the status; only the first call counts. A first Write without it implies 200.
  virtual void WriteHeader(int status) = 0;

  // Writes the next piece of the body. Without a Content-Length header the body goes out chunked.
  // Pieces are never collected whole; a response with Content-Length goes straight to the socket.
  virtual bool Write(std::string_view bytes) = 0;

  // Writes `size` bytes of an open file from its current offset (sendfile(2) where possible).
  virtual bool WriteFile(int fd, uint64_t size) = 0;

  // Whether the client has closed its side or the connection failed, so that nobody will read
  // the response; a handler that waits may then give up. Never blocks.
  virtual bool PeerGone() { return false; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
