// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP/1.1 server: keep-alive, no read or write time limits, TCP keep-alive probes every three
// minutes. Beast parses requests (a strict, well-tested parser); the sockets, the poller, response
// framing and sendfile are our own, because the exact framing, corking and thread model here are
// not what Beast's streams give. Nothing waits for a client on a thread: connections wait in the
// poller while a request arrives, between requests, while a download or a streamed body goes out
// and while a deferred answer is prepared. A bounded, elastic pool of threads serves what is
// ready and runs the handlers, which may block as they like; at the bound the server accepts and
// reads nothing more until a handler returns. A ServeMux is filled before serving and only read
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "http/pressure.h"
#include "http/serveMux.h"

namespace http {

// What a server holds its clients to.
struct ServerOptions {
  Budget budget = MachineBudget(std::nullopt);
  std::function<void(std::string_view)> log;  // the line of each shedding burst; else base::Log
};

// A listening socket and the connections accepted on it: what ListenAndServe is made of, and how
// a test serves on port 0 and learns the port. Serve runs on one thread; Shutdown may be called
// from any other. The mux must outlive the server.
class Server {
 public:
  // Binds and listens on `address`, read as ListenAndServe reads it; port 0 picks a free port.
  // Failures read like "listen tcp 127.0.0.1:8090: bind: address already in use".
  static base::Result<std::unique_ptr<Server>> Listen(std::string_view address, const ServeMux& mux,
                                                      ServerOptions options = {});

  // Shuts down (see Shutdown), then closes the listening socket. Serve must have returned.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the socket is bound to.
  uint16_t port() const;

  // Accepts and serves connections, on this thread and the pool's, until Shutdown (then
  // succeeds) or an accept failure that retrying cannot cure. Out of descriptors, the oldest
  // idle connection makes room for a new one; without one, accepting is retried. Returns once the
  // pool has been stopped.
  base::Status Serve();

  // Stops accepting, ends every open connection and waits until the pool's threads are done.
  void Shutdown();

 private:
  // The server's own; the pool's threads use it until Shutdown has waited for them to end.
  struct State;

  Server(base::File socket, std::unique_ptr<State> state);

  base::File socket_;
  std::unique_ptr<State> state_;
};

// Listens on "host:port" (":port" or an empty host means every interface, an empty text port 80)
// and serves until a failure, which is returned once the open connections have been ended.
base::Status ListenAndServe(std::string_view address, const ServeMux& mux = DefaultServeMux(),
                            ServerOptions options = {});

}  // namespace http
