// SPDX-License-Identifier: GPL-3.0-or-later
// The server under pressure, over real loopback sockets: a small budget for what clients pin, and
// a descriptor limit reached, each met by closing idle, then stalled connections, never the
// client that moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "tests/support/lastDescriptor.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// A blocking client socket whose reads give up after a while, so that no test can hang.
class Peer {
 public:
  explicit Peer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval wait{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Peer() { ::close(fd_); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // What arrives up to the end of a response to "GET /" (its body is "ok"), or to the close.
  std::string Answer() {
    std::string got;
    char data[4096];
    while (!got.ends_with("\r\n\r\nok") && !got.ends_with("Unavailable")) {
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the server closed this connection, saying nothing more.
  bool Closed() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";

class SheddingTest : public ::testing::Test {
 protected:
  void Serve(Budget budget) {
    mux_.Handle("/", [](ResponseWriter& response, const Request&) {
      response.SetHeader("Content-Length", "2");
      response.Write("ok");
    });
    auto server = Server::Listen(
        "127.0.0.1:0", mux_,
        {.budget = budget, .log = [this](std::string_view line) { lines_.emplace_back(line); }});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { ASSERT_TRUE(server_->Serve()); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  uint16_t port() const { return server_->port(); }

  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::vector<std::string> lines_;  // written by a server thread before a client learns of it
};

TEST_F(SheddingTest, AHeadThatNeedsRoomClosesTheIdleThenTheStalledAndIsAnswered) {
  Serve({.bytes = 16 * Budget::kConnectionCost + 300 * 1024,
         .connections = 100,
         .stalled_after = 64 * 1024});
  Peer idle(port());
  idle.Send(kRequest);
  ASSERT_TRUE(idle.Answer().starts_with("HTTP/1.1 200 OK"));
  Peer stalled(port());
  const std::string piece =
      "GET / HTTP/1.1\r\nHost: test\r\nX-Long: " + std::string(200 * 1024, 'a');
  stalled.Send(piece);
  std::this_thread::sleep_for(300ms);  // read and counted, then it sends nothing more
  Peer moving(port());
  moving.Send(piece);
  std::this_thread::sleep_for(300ms);  // counted while it waits for the rest
  moving.Send("\r\n\r\n");
  EXPECT_TRUE(moving.Answer().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(stalled.Answer().starts_with("HTTP/1.1 503 Service Unavailable"));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(SheddingTest, AHeadBeyondTheBudgetIsRefusedHoweverWholeItArrives) {
  Serve({.bytes = 16 * Budget::kConnectionCost + 300 * 1024, .connections = 100});
  Peer client(port());
  client.Send("GET / HTTP/1.1\r\nHost: test\r\nX-Long: " + std::string(600 * 1024, 'a') +
              "\r\n\r\n");
  EXPECT_TRUE(client.Answer().starts_with("HTTP/1.1 503 Service Unavailable"));
  Peer next(port());
  next.Send(kRequest);
  EXPECT_TRUE(next.Answer().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(SheddingTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoomForANewClient) {
#ifdef OSTREL_SANITIZED
  // The sanitizer runtimes need descriptors of their own on the server's threads.
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  Serve(MachineBudget(std::nullopt));
  Peer oldest(port());
  Peer younger(port());
  younger.Send(kRequest);
  ASSERT_TRUE(younger.Answer().starts_with("HTTP/1.1 200 OK"));
  // The new client's socket is the last descriptor: the server's accept must use its reserve.
  testsupport::LastDescriptor last;
  std::string answer;
  {
    Peer fresh(port());
    fresh.Send(kRequest);
    answer = fresh.Answer();
  }
  const bool oldest_closed = oldest.Closed();
  last.Release();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(oldest_closed);
  younger.Send(kRequest);
  EXPECT_TRUE(younger.Answer().starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace http
