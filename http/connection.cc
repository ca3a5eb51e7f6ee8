// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "base/controls.h"
#include "base/eintr.h"
#include "base/log.h"
#include "http/socket.h"

namespace http {
namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

}  // namespace

ConnectionServer::Outcome ConnectionServer::Serve(Connection& connection,
                                                  const ServeMux& mux) noexcept {
  try {
    return ServeRequests(connection, mux);
  } catch (...) {
    // Out of memory while serving one client ends only that client's connection.
    return Outcome::kEnd;
  }
}

ConnectionServer::Outcome ConnectionServer::ServeRequests(Connection& connection,
                                                          const ServeMux& mux) {
  const int socket = connection.socket.fd();
  reader_.Attach(socket, connection.pending);
  response_.Attach(socket);
  for (;;) {
    switch (reader_.Read(request_)) {
      case RequestReader::Outcome::kIdle:
        reader_.Detach(connection.pending);
        return Outcome::kIdle;
      case RequestReader::Outcome::kEnd:
        return Outcome::kEnd;
      case RequestReader::Outcome::kMalformed:
        Reject(socket, kBadRequest);
        return Outcome::kEnd;
      case RequestReader::Outcome::kHeaderTooLarge:
        Reject(socket, kHeaderTooLarge);
        return Outcome::kEnd;
      case RequestReader::Outcome::kRequest:
        break;
    }
    if (!Handle(mux)) {
      // Whatever the handler sent stays unfinished; closing tells the client so.
      ::shutdown(socket, SHUT_RDWR);
      return Outcome::kEnd;
    }
    if (!response_.Finish()) {
      CloseGracefully(socket);
      return Outcome::kEnd;
    }
    // The client usually sends its next request only after reading this answer: park at once,
    // the poller sees whatever has arrived meanwhile.
    if (!reader_.has_buffered()) return Outcome::kIdle;
  }
}

bool ConnectionServer::Handle(const ServeMux& mux) {
  response_.Begin(request_, reader_.version(), reader_.keep_alive());
  try {
    mux.Serve(response_, request_);
    return true;
  } catch (const std::exception& error) {
    base::Log("http: handler failed: " + base::EscapeControls(error.what()));
  } catch (...) {
    base::Log("http: handler failed");
  }
  return false;
}

void ConnectionServer::Reject(int socket, std::string_view response) {
  SendAll(socket, response);
  CloseGracefully(socket);
}

void ServeConnection(int socket, const ServeMux& mux) noexcept {
  try {
    // A second descriptor of the socket, so the connection's owner leaves the caller's one open.
    Connection connection{base::File(::fcntl(socket, F_DUPFD_CLOEXEC, 0))};
    if (!connection.socket.valid()) return;
    ConnectionServer server;
    while (server.Serve(connection, mux) == ConnectionServer::Outcome::kIdle) {
      pollfd readable{socket, POLLIN, 0};
      base::RetryOnEintr([&] { return ::poll(&readable, 1, -1); });
    }
  } catch (...) {
  }
}

}  // namespace http
