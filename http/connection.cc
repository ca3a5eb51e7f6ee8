#include "http/connection.h"

#include <sys/socket.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/controls.h"
#include "base/log.h"
#include "http/requestReader.h"
#include "http/response.h"
#include "http/socket.h"

namespace http {
namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

class Connection {
 public:
  Connection(int socket, const ServeMux& mux)
      : socket_(socket), mux_(mux), reader_(socket), response_(socket) {}

  void Run() {
    for (;;) {
      switch (reader_.Read(request_)) {
        case RequestReader::Outcome::kEnd:
          return;
        case RequestReader::Outcome::kMalformed:
          Reject(kBadRequest);
          return;
        case RequestReader::Outcome::kHeaderTooLarge:
          Reject(kHeaderTooLarge);
          return;
        case RequestReader::Outcome::kRequest:
          break;
      }
      if (!Handle()) {
        // Whatever the handler sent stays unfinished; closing tells the client so.
        ::shutdown(socket_, SHUT_RDWR);
        return;
      }
      if (!response_.Finish()) {
        CloseGracefully(socket_);
        return;
      }
    }
  }

 private:
  // Runs the handler; false when it threw, which ends the connection.
  bool Handle() {
    response_.Begin(request_, reader_.version(), reader_.keep_alive());
    try {
      mux_.Serve(response_, request_);
      return true;
    } catch (const std::exception& error) {
      base::Log("http: handler failed: " + base::EscapeControls(error.what()));
    } catch (...) {
      base::Log("http: handler failed");
    }
    return false;
  }

  void Reject(std::string_view response) {
    SendAll(socket_, response);
    CloseGracefully(socket_);
  }

  const int socket_;
  const ServeMux& mux_;
  RequestReader reader_;
  Request request_;
  Response response_;
};

}  // namespace

void ServeConnection(int socket, const ServeMux& mux) noexcept {
  try {
    Connection connection(socket, mux);
    connection.Run();
  } catch (...) {
    // Out of memory while serving one client ends only that client's connection.
  }
}

}  // namespace http
