// SPDX-License-Identifier: GPL-3.0-or-later
// What a request handler sees: the Request read from the client, the ResponseWriter it answers
// through, and the Handler type the router holds. A Request is only read by its handler; a
// ResponseWriter belongs to the request's thread until the handler returns. A DeferredResponse
// may be used from any thread, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

class ResponseWriter;

// An exchange whose handler returned before answering, to be answered later from any thread:
// write the response through writer(), then call Finish, after which the connection goes on
// (the next request, or the close). Until Finish the connection holds no thread. Writes never
// wait for the client: what the socket cannot take at once is kept and sent from the poller, so
// this is meant for answers already in memory, such as a thumbnail. After the client has gone,
// writes return false and do nothing. Calls must not overlap; any thread may make them.
class DeferredResponse {
 public:
  virtual ~DeferredResponse() = default;
  virtual ResponseWriter& writer() = 0;
  // Ends the exchange; only the first call counts. An exchange nobody finishes stays open until
  // its client goes, so the last owner should finish it (dropping the object does so too).
  virtual void Finish() = 0;
};

// The response under construction. Set headers first, then the status, then write the body.
// Headers set after the status has been sent are ignored. Writes after the client went away
// return false and do nothing; handlers may ignore that. A handler that returns having set
// nothing at all (no header, status or body) failed to answer: the client gets a 500 and the
// failure is logged, or, when the client is gone, the connection just closes.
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

  // Whether the client has reset the connection or it failed, so that nobody will read the
  // response; a handler that waits may then give up. A client that only closed its sending side
  // still reads the answer, and is not gone. Never blocks.
  virtual bool PeerGone() { return false; }

  // Hands the rest of the body to `produce`, called after the handler has returned whenever the
  // client can take more, on one of the server's threads, until it returns false (the body is
  // complete). Each call should write a bounded piece; the server calls again only once that
  // piece has gone to the socket, so a slow reader holds no thread and no more memory than the
  // piece. When the client goes away, `produce` is dropped without another call. The handler
  // calls this last and writes nothing itself afterwards.
  virtual void Stream(std::function<bool(ResponseWriter&)> produce) {
    while (produce(*this)) {
    }
  }

  // Lets the handler return before it answers: it returns at once, and the exchange is finished
  // through the result, from any thread, whenever the answer is ready. `client_gone` runs once,
  // on a server thread, if the client resets the connection before Finish; the answer is then
  // not wanted any more. The handler writes nothing through this writer afterwards.
  virtual std::shared_ptr<DeferredResponse> Defer(std::function<void()> client_gone);
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
