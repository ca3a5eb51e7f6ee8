// SPDX-License-Identifier: GPL-3.0-or-later
// A connection between requests, and the serving of its requests once it is readable: read a
// request, hand it to the router, finish the response, and go on while more requests are there.
// A Connection is used by one thread at a time; a ConnectionServer belongs to one thread and
// serves the connections that thread picks up, one after another.
#pragma once

#include <string>
#include <utility>

#include "base/file.h"
#include "http/requestReader.h"
#include "http/response.h"
#include "http/serveMux.h"

namespace http {

// What an idle connection holds: its socket and the bytes of a request not yet complete.
struct Connection {
  explicit Connection(base::File socket) : socket(std::move(socket)) {}

  base::File socket;
  std::string pending;
};

class ConnectionServer {
 public:
  enum class Outcome {
    kIdle,  // the client owes the next request: park the connection until it is readable
    kEnd,   // the connection is over: close it
  };

  // Serves the requests that have arrived on `connection`. Never throws.
  Outcome Serve(Connection& connection, const ServeMux& mux) noexcept;

 private:
  Outcome ServeRequests(Connection& connection, const ServeMux& mux);
  // Runs the handler; false when it threw, which ends the connection.
  bool Handle(const ServeMux& mux);
  void Reject(int socket, std::string_view response);

  // Buffers kept for the thread's next connection.
  RequestReader reader_;
  Request request_;
  Response response_{-1};
};

// Serves requests on `socket` until either side ends the connection, waiting on the socket
// between requests. Never throws. The caller closes the socket afterwards.
void ServeConnection(int socket, const ServeMux& mux) noexcept;

}  // namespace http
