// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as what a client sends on one connection before it ends its half: served by the HTTP
// layer's connection on one thread with the server's WebRequest over a socket pair, the answer
// drained.
// The base directory is a small tree made once, beside a sibling that shares its prefix and holds
// a secret; an answer that shows the secret, or is not HTTP, is a finding (paths a request names
// are echoed in redirects and titles, so the secret is kept out of the fuzzer's sight).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/serveConnection.h"
#include "http/server.h"
#include "ostrel/OstrelApp.h"

namespace {

// Never part of any answer: it lives only outside the base directory.
constexpr std::string_view kSecret = "fuzz secret 7e1d0c55a9";
// Enough answer to look at; the rest is read and dropped.
constexpr size_t kKeptAnswer = 1 << 20;

// A 2 x 2 RGBA picture, so that /thumb/ renders something real.
constexpr std::string_view kPicture(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x15\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\xf0\x1f\x08\x1b\x18\x80\x34\x08\x30\x00\x00\x43\xd3\x08\x79\xc9\x15\x1c\x0f\x00\x00\x00"
    "\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    78);

void WriteFile(const std::string& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// The tree: base/{a.txt, .hidden, pic.png, sub/b.txt, sub/c.png}, base-secret/secret.txt and
// secret.txt beside base. Removed when the process exits.
class Tree {
 public:
  Tree() {
    char name[] = "/tmp/http_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    top_ = name;
    base_ = top_ + "/base";
    for (const std::string& dir : {base_, base_ + "/sub", top_ + "/base-secret"}) {
      if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
      dirs_.push_back(dir);
    }
    Add(base_ + "/a.txt", "hello\n");
    Add(base_ + "/.hidden", "");
    Add(base_ + "/pic.png", kPicture);
    Add(base_ + "/sub/b.txt", std::string(100000, 'b'));
    Add(base_ + "/sub/c.png", kPicture);
    Add(top_ + "/base-secret/secret.txt", kSecret);
    Add(top_ + "/secret.txt", kSecret);
  }

  ~Tree() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) ::rmdir(dir->c_str());
    ::rmdir(top_.c_str());
  }

  const std::string& base() const { return base_; }

 private:
  void Add(const std::string& path, std::string_view bytes) {
    WriteFile(path, bytes);
    files_.push_back(path);
  }

  std::string top_, base_;
  std::vector<std::string> dirs_, files_;
};

struct Server {
  Tree tree;
  ostrel::OstrelApp app = ostrel::NewOstrelApp(tree.base(), "127.0.0.1:0", 8);
  http::ServeMux mux;

  Server() {
    mux.Handle("/", [this](http::ResponseWriter& response, const http::Request& request) {
      app.WebRequest(response, request);
    });
  }
};

// The client's side: sends the input, ends its half, and reads the answer until the server
// closes, all at once so that neither side can wait on the other forever.
std::string Converse(int socket, const uint8_t* data, size_t size) {
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  std::string answer;
  size_t sent = 0;
  bool sending = true;
  if (size == 0) {
    ::shutdown(socket, SHUT_WR);
    sending = false;
  }
  char buffer[65536];
  for (;;) {
    pollfd wait{socket, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&wait, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sending && (wait.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == size) {
        ::shutdown(socket, SHUT_WR);
        sending = false;
      }
    }
    if (wait.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0 && answer.size() < kKeptAnswer) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  return answer;
}

// Whether the secret is in the answer. Both are masked first: a plain comparison would show the
// fuzzer the secret's bytes, which it would then send in a path that the answer echoes back.
bool ShowsSecret(std::string answer) {
  constexpr char kMask = 0x5a;
  std::string secret(kSecret);
  for (char& c : secret) c ^= kMask;
  for (char& c : answer) c ^= kMask;
  return answer.find(secret) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server;  // lives for the process; the tree goes with it at exit
  static const bool cleanup = [] {
    std::atexit([] { delete server; });
    return true;
  }();
  (void)cleanup;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  std::string answer;
  std::thread client([&] { answer = Converse(ends[0], data, size); });
  fuzzing::ServeConnection(ends[1], server->mux);
  ::close(ends[1]);
  client.join();
  ::close(ends[0]);

  if (ShowsSecret(answer)) std::abort();
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
