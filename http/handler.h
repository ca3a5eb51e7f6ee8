// SPDX-License-Identifier: GPL-3.0-or-later
// What a request handler sees: the Request read from the client, the ResponseWriter it answers
// through, the Answer and Completion of an exchange answered later, and the Handler type the
// router holds. A Request is only read by its handler; a ResponseWriter belongs to the request's
// thread until the handler returns. A Completion may be used from any thread; an Answer is a
// plain value.
#pragma once

#include <boost/container/small_vector.hpp>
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

// Bytes that never change once made, shared by whoever holds `owner`: `view` lies in what it
// keeps alive, or in static storage when it is empty.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view view;
};

// A whole answer as a value, written to the client by the connection's own thread exactly as a
// handler's calls would write it: the headers, the status, then the body (the bytes, or what
// `stream` produces, as ResponseWriter::Stream says). Status 0 with nothing else is no answer
// at all, which the client gets as a handler that wrote nothing.
struct Answer {
  int status = 0;
  boost::container::small_vector<std::pair<std::string, std::string>, 3> headers;
  SharedBytes body;
  std::function<bool(ResponseWriter&)> stream;
};

class Mailbox;

// The handle of an exchange whose handler returned before answering: Complete hands the answer
// over, from any thread, and returns at once whatever the client does; the connection's own
// thread writes it. Only the first Complete of an exchange counts. Completing after the client,
// the connection or the server has gone does nothing. Copies complete the same exchange; an
// empty Completion completes nothing. An exchange nobody completes stays open until its client
// goes.
class Completion {
 public:
  Completion() = default;
  Completion(std::shared_ptr<Mailbox> mailbox, uint64_t generation)
      : mailbox_(std::move(mailbox)), generation_(generation) {}

  void Complete(Answer answer) const;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  uint64_t generation_ = 0;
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

  // Says that what Stream was given, or is about to be, keeps `bytes` of memory until the body
  // is complete (a listing's sorted names), so that the server counts them against what clients
  // may pin; called by the handler, as often as the figure grows.
  virtual void Hold(uint64_t bytes) { (void)bytes; }

  // Lets the handler return before it answers: the exchange is answered through the result,
  // from any thread, whenever the answer is ready. `client_gone` runs once, on a server thread,
  // if the client closes (end of file) or resets the connection before the answer came; it is
  // then not wanted any more, and the client gets no answer.
  // The handler writes nothing through this writer afterwards. A writer that is no server's
  // connection (a test's recorder) cannot defer: its completion is empty.
  virtual Completion Defer(std::function<void()> client_gone);
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
