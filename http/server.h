// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP/1.1 server: keep-alive, no read or write time limits, TCP keep-alive probes every three
// minutes. Beast parses requests (a strict, well-tested parser); the sockets, the poller, response
// framing and sendfile are our own, because the exact framing, corking and thread model here are
// not what Beast's streams give. A connection holds a thread only while a request is in progress;
// between requests it waits in the poller, and a thread of an elastic pool picks it up once it is
// readable. Handlers run concurrently and block as they like; a ServeMux is filled before serving
// and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"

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

// Routes requests by path pattern. A pattern ending in "/" matches every path below it, the
// longest pattern wins. For every method but CONNECT a path that is not clean (repeated "/", "."
// or ".." elements; a trailing "/" is kept) is answered 301 with the cleaned path as Location.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(ResponseWriter& response, const Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The process-wide router that ListenAndServe uses.
ServeMux& DefaultServeMux();

// A listening socket and the connections accepted on it: what ListenAndServe is made of, and how
// a test serves on port 0 and learns the port. Serve runs on one thread; Shutdown may be called
// from any other. The mux must outlive the server.
class Server {
 public:
  // Binds and listens on `address`, read as ListenAndServe reads it; port 0 picks a free port.
  // Failures read like "listen tcp 127.0.0.1:8090: bind: address already in use".
  static base::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                      const ServeMux& mux);

  // Shuts down (see Shutdown), then closes the listening socket. Serve must have returned.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the socket is bound to.
  uint16_t port() const;

  // Accepts and serves connections, on this thread and the pool's, until Shutdown (then
  // succeeds) or an accept failure that retrying cannot cure; running out of descriptors is
  // retried. Returns once the pool has been stopped.
  base::Status Serve();

  // Stops accepting, ends every open connection and waits until the pool's threads are done.
  void Shutdown();

 private:
  struct State;  // shared by the server and the pool's threads

  Server(base::File socket, std::shared_ptr<State> state);

  base::File socket_;
  std::shared_ptr<State> state_;
};

// Listens on "host:port" (":port" or an empty host means every interface, an empty text port 80)
// and serves until a failure, which is returned once the open connections have been ended.
base::Status ListenAndServe(std::string_view address, const ServeMux& mux = DefaultServeMux());

}  // namespace http
