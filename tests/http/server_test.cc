// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP server over real sockets: a server on a free loopback port in a background thread,
// raw HTTP written by hand, and the responses read back byte for byte.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "http/beast.h"
#include "tests/support/lastDescriptor.h"
#include "tests/support/tempdir.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;
using namespace std::string_literals;

// The streaming test builds its bounds on this. A 1000-byte write may join a buffer that is almost
// full, so a chunk holds at most 16384 + 1000 = 17384 bytes, and a body of 1,000,000 bytes needs
// at least 1000000 / 17384 = 57 chunks.
constexpr size_t kCoalesceLimit = 16 * 1024;  // the server's body buffer

// Lengths are compared first, so one index stays in range for both views.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // `std::tolower` is undefined for negative values other than EOF, and a plain char above 0x7f
    // may be negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What Client::Read makes of one response. When not even the header arrived whole, every field
// keeps its default, so a status of 0 means that no response was read. A body that was cut short
// still leaves its bytes in `body`, with `complete` false.
struct Reply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<size_t> chunks;  // sizes of the body's chunks, when it came chunked
  bool complete = false;       // the body's framing was read to its end

  // Looks a header up whatever its case, and tells an absent one (nullopt) from an empty one. A
  // name that occurs twice fails the test, so callers also prove that a header was sent only once.
  std::optional<std::string> Header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
      if (SameIgnoringCase(key, name)) {
        EXPECT_FALSE(found) << "header " << name << " twice";
        found = value;
      }
    }
    return found;
  }
};

// A raw HTTP client on one connection; reads time out after a while so no test can hang.
class Client {
 public:
  // A small window keeps what the server sends to this client, unread, to little.
  explicit Client(uint16_t port, const char* host = "127.0.0.1", int family = AF_INET,
                  bool small_window = false) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After 30 seconds without data `recv` fails with EAGAIN, which Fill turns into a test
    // failure.
    timeval wait{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The receive buffer has to be set before `connect`, as TCP settles the scale of its window in
    // the handshake.
    if (small_window) {
      const int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Large enough for either family, and zeroed so that fields not set below, such as the IPv6
    // scope, are 0.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      inet_pton(AF_INET, host, &v4.sin_addr);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      inet_pton(AF_INET6, host, &v6.sin6_addr);
      length = sizeof v6;
    }
    // A constructor cannot use ASSERT, so a failed connect is recorded and kept in `connected_`
    // for callers that want to skip the exchange.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    EXPECT_TRUE(connected_) << "connect to port " << port;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Sends everything; false when the server is gone (it may close early on purpose).
  bool Send(std::string_view bytes) {
    // `send` may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL makes a
    // write to a closed connection return an error; otherwise SIGPIPE would end the whole test
    // process.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response with Beast's parser, a reader independent of the server's writer; one to
  // a HEAD request has no body. A response that does not parse fails the test.
  Reply Read(bool head = false) {
    // Feeds the parser from `pending_` first and receives more only when that is used up or too
    // little to go on with. Bytes beyond this response stay in `pending_` for the next call, which
    // is how pipelined responses are read one by one.
    Reply reply;
    // The parser keeps a reference to this callback, so it must be a named object that outlives
    // the parser. The closing chunk of size 0 is left out, so `chunks` holds only chunks that
    // carry data.
    auto on_chunk = [&reply](std::uint64_t size, boost::string_view, boost::beast::error_code&) {
      if (size > 0) reply.chunks.push_back(size);
    };
    beast_http::response_parser<beast_http::string_body> parser;
    // Lets one `put` run on from the header into the body instead of stopping between them.
    parser.eager(true);
    // A response to HEAD may declare a length and yet carry no body. Without this the parser would
    // wait for bytes that never come. It has to be set before any input is parsed.
    parser.skip(head);
    // Beast's default limits for headers and bodies are too small here: some tests read bodies of
    // more than 64 MiB.
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    parser.on_chunk_header(on_chunk);
    boost::beast::error_code error;
    while (!parser.is_done()) {
      if (!pending_.empty()) {
        const size_t used = parser.put(boost::asio::buffer(pending_), error);
        pending_.erase(0, used);
        // `need_more` only says that the input ends inside an element, so it leads to another
        // receive; any other error is a malformed response.
        if (error && error != beast_http::error::need_more) {
          ADD_FAILURE() << "response does not parse: " << error.message();
          break;
        }
        // Has to come before Fill: on a connection that is kept alive nothing more arrives after a
        // whole response, and `recv` would block until its timeout.
        if (parser.is_done()) break;
        // The parser may stop early at a boundary inside the message. While it makes progress,
        // what is left is parsed before the socket is read again.
        if (used > 0 && !pending_.empty()) continue;
      }
      // After a close or reset, `put_eof` completes a body that is delimited by the connection's
      // end. For one cut short of its length or last chunk it only sets an error, and the parser
      // stays unfinished. That error is not reported as a failure, because tests expect such cuts
      // and check `complete`.
      if (!Fill()) {
        // A body without length or chunks ends with the connection; any other cut is unfinished,
        // and what is left unparsed (a chunk's closing line, say) is that message's own.
        if (eof_ && parser.is_header_done()) parser.put_eof(error);
        // ClosedByServer demands that nothing is left over, so the remains of a cut message must
        // not stay behind.
        if (eof_) pending_.clear();
        break;
      }
    }
    if (!parser.is_header_done()) return reply;
    const auto& message = parser.get();
    reply.status = message.result_int();
    // Rebuilt from the parsed parts rather than kept from the wire: version 11 gives "1.1", so a
    // reply reads "HTTP/1.1 200 OK".
    reply.status_line = "HTTP/" + std::to_string(message.version() / 10) + "." +
                        std::to_string(message.version() % 10) + " " +
                        std::to_string(reply.status) + " " + std::string(message.reason());
    // Repeated fields stay separate entries, which is what lets Reply::Header notice a duplicate.
    for (const auto& field : message) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = message.body();
    reply.complete = parser.is_done();
    return reply;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    // Fill ends the loop at a close, a reset, an error or the timeout. Only the first two set
    // `eof_`, which is why ClosedByServer checks it as well as the emptiness of the result.
    while (Fill()) {
    }
    return std::exchange(pending_, {});
  }

  // At least `size` bytes of what arrives, fewer only when the connection ends first.
  std::string ReadAtLeast(size_t size) {
    // One receive can bring up to 64 KiB, so the result may be longer than `size`.
    while (pending_.size() < size && Fill()) {
    }
    return std::exchange(pending_, {});
  }

  // Whether the server closed the connection with nothing more to say.
  bool ClosedByServer() { return ReadToEnd().empty() && eof_; }

  // Every send goes out as its own segment at once.
  void NoDelay() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Ends the sending side only; an answer not deferred can still be read.
  void CloseSending() { ::shutdown(fd_, SHUT_WR); }

  // Goes away with a reset rather than a close.
  void Reset() {
    // Lingering with a timeout of zero makes `close` drop unsent data and send a reset instead of
    // the usual end of stream.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // The destructor closes `fd_` again. With -1 that call just fails, whereas the old number
    // might by then belong to another socket of this process.
    fd_ = -1;
  }

 private:
  // Receives once into `pending_`. False means that nothing was added: the peer closed or reset
  // the connection, the read timed out, or it failed in another way.
  bool Fill() {
    char data[65536];
    ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n > 0) {
      pending_.append(data, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) eof_ = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "read timed out";
    // A reset counts as the server's end too: Linux sends one when a socket is closed while
    // received bytes are still unread, as may happen after a refused request.
    if (n < 0 && errno == ECONNRESET) eof_ = true;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Bytes received but not yet returned or parsed. One receive may hold the end of one response
  // and the start of the next, so they must outlive a single Read.
  std::string pending_;
};

// Each line in `extra_headers` must bring its own CRLF, because the one appended last is the blank
// line that ends the head.
std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET "s.append(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

// Sends neither a body nor a length, for POST and the other methods too, so the next request may
// follow directly.
std::string RequestText(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// A file of `size` patterned bytes, removed with the object.
class TempFile {
 public:
  // Steps of 7 run through all 26 letters, and the extra shift after each 251 bytes breaks the
  // plain repetition every 26: byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the
  // unshifted pattern has 'p'. A block that is lost or sent twice therefore shows in a comparison.
  explicit TempFile(size_t size) {
    for (size_t i = 0; i < size; i++) content_ += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    FILE* file = std::fopen(path_.c_str(), "wb");
    std::fwrite(content_.data(), 1, content_.size(), file);
    std::fclose(file);
  }
  const std::string& path() const { return path_; }
  const std::string& content() const { return content_; }

 private:
  // Members are initialized in the order of their declaration, and `path_` is built from `dir_`,
  // so the directory has to come first.
  testsupport::TempDir dir_{"http_server_test"};
  const std::string path_ = dir_ / "content";
  std::string content_;
};

// A whole answer of `body` with its length, as a deferred exchange is completed with.
Answer TextAnswer(std::string_view body) {
  // The text is copied into a shared string because the answer may still be on its way out after
  // the caller's `body` has gone.
  auto bytes = std::make_shared<const std::string>(body);
  Answer answer;
  answer.status = 200;
  answer.headers.emplace_back("Content-Length", std::to_string(bytes->size()));
  answer.body = {bytes, *bytes};
  return answer;
}

// The completions a deferring handler hands out, taken in the order they came.
class Handed {
 public:
  // The handler returns without writing anything; the exchange stays open until the completion is
  // used. The lambda holds a pointer to this object, which must therefore outlive every request
  // that reaches the handler.
  Handler Deferring() {
    return [this](ResponseWriter& w, const Request&) {
      Completion completion = w.Defer([] {});
      std::lock_guard lock(mutex_);
      completions_.push_back(std::move(completion));
      arrived_.notify_all();
    };
  }

  // The next one, waited for a while; an empty one, and a failure, when none came.
  Completion Take() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a completion that came before Take was called is
    // found as well. The limit turns a handler that never ran into a failure instead of a hang.
    if (!arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return !completions_.empty(); })) {
      ADD_FAILURE() << "no exchange was deferred";
      return {};
    }
    Completion completion = std::move(completions_.front());
    completions_.erase(completions_.begin());
    return completion;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Completion> completions_;
};

// Serves a router with an echo route, a few routing patterns, and a slot each test fills.
class ServerTest : public ::testing::Test {
 protected:
  // Registers all routes before the serving thread starts. The `/h/` route looks `handler_` up at
  // each request, so a test can exchange it while the server runs, as long as it does so before
  // sending the request that is to reach it.
  void SetUp() override {
    // Answers with method, decoded path and raw query, separated by bars: `GET /echo/x?q=1` gives
    // "GET|/echo/x|q=1". Tests use it to see which request an answer belongs to.
    mux_.Handle("/echo/", [](ResponseWriter& response, const Request& request) {
      response.Write(request.method + "|" + request.path + "|" + request.query);
    });
    mux_.Handle("/route/", Named("subtree"));
    mux_.Handle("/route/deep/", Named("deeper subtree"));
    mux_.Handle("/route/exact", Named("exact"));
    mux_.Handle("/h/", [this](ResponseWriter& response, const Request& request) {
      handler_(response, request);
    });
    // Port 0 lets the kernel pick a free port, which `port()` reports. Clients connect as soon as
    // SetUp returns, without waiting for the serving thread to run.
    base::Result<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1:0", mux_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  // The order matters: Shutdown makes Serve return, the join makes `served_` readable from this
  // thread, and only then is the server freed. `server_` is null and `serving_` not joinable when
  // listening failed or a derived SetUp skipped the test.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_) << served_.error().message();
    server_.reset();
  }

  static Handler Named(std::string name) {
    return [name](ResponseWriter& response, const Request&) { response.Write(name); };
  }

  uint16_t port() const { return server_->port(); }

  // One request on a fresh connection.
  Reply Exchange(std::string_view request, bool head = false) {
    // The result of Send is not checked, since a server that refuses a request may close early;
    // what counts is the reply. The connection closes when this returns, so nothing carries over
    // to the next exchange.
    Client client(port());
    client.Send(request);
    return client.Read(head);
  }

  ServeMux mux_;
  // Called on the server's threads without a lock. Handlers often capture a test's locals by
  // reference, so a test must have its answers, or another sign that the handler is done, before
  // those locals go.
  Handler handler_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // Written by `serving_` when Serve returns, so it may be read only after the join.
  base::Status served_;
};

// A pattern that ends in a slash covers everything below it, one without only itself. So
// "/route/deep" misses "/route/deep/" and falls back to "/route/", as "/route/exact/" does, while
// "/route" matches nothing and is not redirected. Matching respects case.
TEST_F(ServerTest, RoutesToTheLongestMatchingPattern) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/route/", 200, "subtree"},
      {"/route/x/y", 200, "subtree"},
      {"/route/deep/", 200, "deeper subtree"},
      {"/route/deep/z", 200, "deeper subtree"},
      {"/route/deep", 200, "subtree"},
      {"/route/exact", 200, "exact"},
      {"/route/exact/", 200, "subtree"},
      {"/route", 404, "404 page not found\n"},
      {"/ROUTE/", 404, "404 page not found\n"},
      {"/nothing", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Exchange(Get(c.path));
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

// The path is decoded, cleaned and encoded again for the Location. "/echo/%2F" decodes to
// "/echo//" and becomes "/echo/"; in "/echo/a/../.." the first ".." removes "a" and the second
// "echo", which leaves "/". Dots count only as a whole segment, so "..z" stays. A query is kept as
// sent, but an empty one loses its question mark.
TEST_F(ServerTest, RedirectsPathsThatAreNotClean) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;  // empty: served as it is
  };
  const Case cases[] = {
      {"GET", "//echo/", "/echo/"},
      {"GET", "/echo//a", "/echo/a"},
      {"GET", "/echo/./b", "/echo/b"},
      {"GET", "/echo/a/.", "/echo/a"},
      {"GET", "/echo/a/./", "/echo/a/"},
      {"GET", "/echo/a/../..", "/"},
      {"GET", "/echo/../../x", "/x"},
      {"GET", "/echo/x/", ""},
      {"GET", "/echo/x.y/..z", ""},
      {"GET", "/echo//a?x=1&y", "/echo/a?x=1&y"},
      {"GET", "/echo//a?", "/echo/a"},
      {"GET", "/echo/%2F", "/echo/"},  // decoded before cleaning
      {"GET", "/echo/a%20b//", "/echo/a%20b/"},
      {"GET", "/echo/%C3%A9/./", "/echo/%C3%A9/"},
      {"GET", "/echo/%3F%23%25%22<>^/.", "/echo/%3F%23%25%22%3C%3E%5E"},
      {"GET", "/echo//x+y=", "/echo/x+y="},
      {"GET", "http://example.com//echo/", "/echo/"},
      {"HEAD", "/echo//a", "/echo/a"},
      {"POST", "/echo//a", "/echo/a"},
      {"DELETE", "/echo/./a", "/echo/a"},
      {"CONNECT", "/echo//a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Read has to know that no body follows a HEAD reply, whatever length its header declares.
    const bool head = c.method == "HEAD";
    Reply reply = Exchange(RequestText(c.method, c.target), head);
    ASSERT_TRUE(reply.complete);
    // An empty location stands for a path that is clean already, or for CONNECT, whose path is not
    // cleaned: the echo route answers these itself.
    if (c.location.empty()) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.Header("Location"));
      continue;
    }
    EXPECT_EQ(reply.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(reply.Header("Location"), c.location);
    // Only a GET gets the small HTML page with the link; POST, DELETE and the like get an
    // explicitly empty body. For HEAD just the status and the location are checked.
    if (c.method == "GET") {
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(reply.body.find("Moved Permanently"), std::string::npos);
    } else if (!head) {
      EXPECT_EQ(reply.Header("Content-Length"), "0");
      EXPECT_EQ(reply.body, "");
    }
  }
  // The path of a CONNECT reaches the handler as sent.
  EXPECT_EQ(Exchange(RequestText("CONNECT", "/echo//a")).body, "CONNECT|/echo//a|");
  // The location stands HTML-escaped in the body.
  EXPECT_EQ(Exchange(Get("/echo//a?x=1&y")).body,
            "<a href=\"/echo/a?x=1&amp;y\">Moved Permanently</a>.\n\n");
}

// Only percent escapes are decoded, and only in the path: a plus sign stays a plus, and "%20" in
// the query reaches the handler unchanged. Bytes above 0x7f pass whether escaped or raw, and a
// target in absolute form loses its scheme and host.
TEST_F(ServerTest, HandlersSeeTheDecodedPathAndTheRawQuery) {
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/echo/a%20b", "GET|/echo/a b|"},
      {"/echo/YQ%3D%3D", "GET|/echo/YQ==|"},
      {"/echo/a+b=", "GET|/echo/a+b=|"},
      {"/echo/x?q=%20+&r", "GET|/echo/x|q=%20+&r"},
      {"/echo/%e2%82%ac", "GET|/echo/\xe2\x82\xac|"},
      {"/echo/\xc3\xa9", "GET|/echo/\xc3\xa9|"},
      {"http://example.com/echo/p?x", "GET|/echo/p|x"},
  };
  for (const Case& c : cases) {
    Reply reply = Exchange(Get(c.target));
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

// Covers broken request lines, fields, lengths, escapes and targets. In the last case the head is
// well formed and only the chunk size "zz" is not, yet the 400 must come in place of the echo
// route's answer. The missing Host is not the reason for any refusal: other tests leave it out and
// are served.
TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET /echo/%zz HTTP/1.1\r\n\r\n",
      "GET /echo/%4 HTTP/1.1\r\n\r\n",
      "GET relative HTTP/1.1\r\n\r\n",
      "POST /echo/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    Client client(port());
    client.Send(request);
    Reply reply = client.Read();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply.body, "400 Bad Request");
    EXPECT_EQ(reply.Header("Connection"), "close");
    // After a malformed request the server cannot tell where the next one would start, so the
    // connection must not go on.
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(ServerTest, HeadersBeyondOneMebibyteGet431) {
  {
    Client client(port());
    // 1100 KiB are 1,126,400 bytes, beyond the 1,048,576 of one mebibyte; the 900 KiB below are
    // 921,600 and pass. Send may fail here, as the server can refuse the head before all of it has
    // been sent.
    client.Send(Get("/echo/big", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"));
    Reply reply = client.Read();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(reply.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A large header below the limit is served.
  Reply reply = Exchange(Get("/echo/large", "X-Large: " + std::string(900 * 1024, 'a') + "\r\n"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET|/echo/large|");
}

// Each case runs one handler and checks how its answer is framed. A nullopt stands for a header
// that must be absent, not for one left unchecked.
TEST_F(ServerTest, LabelsAndFramesBodies) {
  struct Case {
    std::string name;
    Handler handler;
    int status;
    std::optional<std::string> type;
    std::optional<std::string> length;  // chunked when a body comes without one
    std::string body;
  };
  const Case cases[] = {
      {"text without a type", [](ResponseWriter& w, const Request&) { w.Write("hi"); }, 200,
       "text/plain; charset=utf-8", std::nullopt, "hi"},
      {"own type",
       [](ResponseWriter& w, const Request&) {
         // Set in lower case and looked up as "Content-Type": names are matched whatever their
         // case, and the handler's own type replaces the default text type.
         w.SetHeader("content-type", "image/png");
         w.Write("png");
       },
       200, "image/png", std::nullopt, "png"},
      // A handler that writes nothing has failed to answer.
      {"no answer", [](ResponseWriter&, const Request&) {}, 500, std::nullopt, "0", ""},
      {"status without body",
       [](ResponseWriter& w, const Request&) {
         w.SetHeader("Location", "/x");
         w.WriteHeader(301);
       },
       301, std::nullopt, "0", ""},
      {"no content",
       [](ResponseWriter& w, const Request&) {
         w.WriteHeader(204);
         // A 204 has no body, so the write is refused and neither a length nor chunks are
         // announced.
         EXPECT_FALSE(w.Write("x"));
       },
       204, std::nullopt, std::nullopt, ""},
      {"several small writes",
       [](ResponseWriter& w, const Request&) {
         w.WriteHeader(404);
         w.Write("404 ");
         w.Write("NOT ");
         w.Write("FOUND");
       },
       404, "text/plain; charset=utf-8", std::nullopt, "404 NOT FOUND"},
      {"headers after the status are ignored",
       [](ResponseWriter& w, const Request&) {
         w.WriteHeader(200);
         w.SetHeader("Content-Type", "image/png");
         w.Write("x");
       },
       200, "text/plain; charset=utf-8", std::nullopt, "x"},
      {"the first status counts",
       [](ResponseWriter& w, const Request&) {
         w.WriteHeader(500);
         w.WriteHeader(200);
         w.Write("500 INTERNAL ERROR");
       },
       500, "text/plain; charset=utf-8", std::nullopt, "500 INTERNAL ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = c.handler;
    Reply reply = Exchange(Get("/h/"));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Content-Type"), c.type);
    EXPECT_EQ(reply.Header("Content-Length"), c.length);
    // None of these handlers declares a length, so any answer with a body comes chunked, even the
    // two bytes of "hi", and any without one does not.
    EXPECT_EQ(reply.Header("Transfer-Encoding").has_value(), !c.body.empty());
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.Header("Date"));
  }
  // `handler_` is still that of the last case, so this checks the reason phrase that goes with its
  // 500.
  Reply reply = Exchange(Get("/h/"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
}

// Each CR and each LF turns into one space, so "a\r\nInjected" arrives with two spaces and
// "yes\nb" with one. Were they sent as they are, the value would end early and "Injected" would
// become a header of its own.
TEST_F(ServerTest, HeaderValuesCarryLineBreaksAsSpaces) {
  handler_ = [](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Disposition", "attachment; filename=\"a\r\nInjected: yes\nb\"");
    w.SetHeader("X-Replaced", "old");
    // Setting a name again in another case replaces the first value; if both were sent,
    // Reply::Header would report the duplicate.
    w.SetHeader("x-replaced", "new");
    w.SetHeader("X-Trailing", "value\r\n");
    w.SetHeader("Bad Name", "dropped");
  };
  Reply reply = Exchange(Get("/h/"));
  EXPECT_EQ(reply.Header("Content-Disposition"), "attachment; filename=\"a  Injected: yes b\"");
  EXPECT_FALSE(reply.Header("Injected"));
  EXPECT_EQ(reply.Header("X-Replaced"), "new");
  EXPECT_EQ(reply.Header("X-Trailing"), "value");
  EXPECT_FALSE(reply.Header("Bad Name"));
  // The handler sets headers but neither a status nor a body. That counts as an answer and gets
  // 200, unlike the handler in LabelsAndFramesBodies that does nothing at all and gets 500.
  EXPECT_EQ(reply.status, 200);
}

// "/h/pieces" writes 10000 + 10000 + 1 = 20001 bytes, more than the buffer of 16384 holds, so they
// cannot go out as one chunk. The other path makes 1000 writes of 1000 bytes. Both run on one
// connection, which chunked framing keeps usable.
TEST_F(ServerTest, BodiesWithoutLengthGoOutInBoundedChunks) {
  handler_ = [](ResponseWriter& w, const Request& request) {
    if (request.path == "/h/pieces") {
      w.Write(std::string(10000, 'a'));
      w.Write(std::string(10000, 'b'));
      w.Write("c");
    } else {
      for (int i = 0; i < 1000; i++) w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
    }
  };
  Client client(port());
  client.Send(Get("/h/pieces"));
  Reply pieces = client.Read();
  ASSERT_TRUE(pieces.complete);
  EXPECT_EQ(pieces.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(pieces.Header("Content-Length"));
  EXPECT_EQ(pieces.body, std::string(10000, 'a') + std::string(10000, 'b') + "c");
  EXPECT_GE(pieces.chunks.size(), 2u);

  client.Send(Get("/h/stream"));
  Reply stream = client.Read();
  ASSERT_TRUE(stream.complete);
  std::string expected;
  for (int i = 0; i < 1000; i++) expected += std::string(1000, static_cast<char>('a' + i % 26));
  EXPECT_EQ(stream.body, expected);
  EXPECT_GE(stream.chunks.size(), 1000000 / (kCoalesceLimit + 1000));
  for (size_t size : stream.chunks) EXPECT_LE(size, kCoalesceLimit + 1000);
}

// In the first case 5 + 200000 bytes fill the declared 200005 exactly, so one byte more must be
// refused: on the wire it would be taken for the start of the next response.
TEST_F(ServerTest, BodiesWithLengthAreSentAsDeclared) {
  std::promise<bool> overflow_refused;
  handler_ = [&](ResponseWriter& w, const Request& request) {
    if (request.path == "/h/exact") {
      w.SetHeader("Content-Length", "200005");
      w.Write("12345");
      w.Write(std::string(200000, 'z'));
      overflow_refused.set_value(!w.Write("x"));
    } else {
      w.SetHeader("Content-Length", "10");
      w.Write("12345");  // five bytes short
    }
  };
  Client client(port());
  client.Send(Get("/h/exact"));
  Reply exact = client.Read();
  ASSERT_TRUE(exact.complete);
  EXPECT_EQ(exact.Header("Content-Length"), "200005");
  EXPECT_FALSE(exact.Header("Transfer-Encoding"));
  EXPECT_EQ(exact.body, "12345" + std::string(200000, 'z'));
  std::future<bool> refused = overflow_refused.get_future();
  // The client can have the whole body before the handler gets to its last write, so the result is
  // waited for, with a limit in case it never comes.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(refused.get());

  // The connection carries on; a body that falls short closes it, so it cannot pass for whole.
  client.Send(Get("/h/short"));
  Reply short_reply = client.Read();
  EXPECT_EQ(short_reply.Header("Content-Length"), "10");
  EXPECT_FALSE(short_reply.complete);
  EXPECT_EQ(short_reply.body, "12345");
}

// WriteFile is tried with a declared length and inside a chunked body, each with a file that
// suffices and one that is ten bytes short, and with a source that `sendfile` cannot read. It
// returns true only when all the bytes asked for were there.
TEST_F(ServerTest, FilesAreSentWhole) {
  const TempFile file(300 * 1000 + 17);
  handler_ = [&](ResponseWriter& w, const Request& request) {
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t size = file.content().size();
    if (request.path == "/h/length" || request.path == "/h/long") {
      // The file has 300,017 bytes, so "/h/long" declares 300,027 and can never be completed.
      const uint64_t declared = request.path == "/h/long" ? size + 10 : size;
      w.SetHeader("Content-Length", std::to_string(declared));
      w.Write("");
      EXPECT_EQ(w.WriteFile(fd, declared), request.path == "/h/length");
    } else if (request.path == "/h/zero") {
      const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);  // sendfile cannot read it
      w.SetHeader("Content-Length", "100000");
      EXPECT_TRUE(w.WriteFile(zero, 100000));
      ::close(zero);
    } else {
      const uint64_t asked = request.path == "/h/chunked-long" ? size + 10 : size;
      // Bytes written before the file must go out ahead of it, in the same chunked body.
      w.Write("head:");
      EXPECT_EQ(w.WriteFile(fd, asked), request.path == "/h/chunked");
    }
    ::close(fd);
  };
  struct Case {
    std::string path;
    bool complete;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"/h/length", true, file.content(), false},
      {"/h/chunked", true, "head:" + file.content(), true},
      {"/h/zero", true, std::string(100000, '\0'), false},
      // Files shorter than asked end the response unfinished, never as a whole body.
      {"/h/long", false, file.content(), false},
      {"/h/chunked-long", false, "head:" + file.content(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(port());
    client.Send(Get(c.path));
    Reply reply = client.Read();
    EXPECT_EQ(reply.complete, c.complete);
    EXPECT_EQ(reply.body.size(), c.body.size());
    // Compared as a bool so that a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_EQ(reply.Header("Transfer-Encoding").has_value(), c.chunked);
    // A whole answer leaves the connection in step for the next request. After a cut one the
    // client could not tell where another response begins, so the server has to close.
    if (c.complete) {
      client.Send(Get("/echo/next"));
      EXPECT_EQ(client.Read().body, "GET|/echo/next|");
    } else {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

// The handler runs alike for both methods, and its writes report success for HEAD too, although no
// body goes out. The three paths cover a file with a declared length, a text of 11 bytes, and
// 30,000 bytes, which exceed the body buffer.
TEST_F(ServerTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
  const TempFile file(50000);
  handler_ = [&](ResponseWriter& w, const Request& request) {
    if (request.path == "/h/file") {
      const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
      w.SetHeader("Content-Length", std::to_string(file.content().size()));
      w.SetHeader("Content-Type", "image/png");
      EXPECT_TRUE(w.WriteFile(fd, file.content().size()));
      ::close(fd);
    } else if (request.path == "/h/small") {
      EXPECT_TRUE(w.Write("hello world"));
    } else {
      EXPECT_TRUE(w.Write(std::string(30000, 'x')));
    }
  };
  for (std::string path : {"/h/file", "/h/small", "/h/large"}) {
    SCOPED_TRACE(path);
    Client client(port());
    client.Send(RequestText("GET", path));
    Reply get = client.Read();
    client.Send(RequestText("HEAD", path));
    Reply head = client.Read(true);
    // Were a body sent, the next response would not parse.
    client.Send(Get("/echo/after"));
    EXPECT_EQ(client.Read().body, "GET|/echo/after|");
    EXPECT_EQ(head.status_line, get.status_line);
    // Absent headers compare equal as well, so a header that GET leaves out must be missing from
    // HEAD too.
    for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding"}) {
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
    }
  }
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Client client(port());
  client.Send(Get("/echo/1"));
  EXPECT_EQ(client.Read().body, "GET|/echo/1|");
  client.Send(Get("/echo/2"));
  EXPECT_EQ(client.Read().body, "GET|/echo/2|");

  // Three requests in one send. HTTP/1.1 responses carry nothing that names their request, so only
  // their order tells the client which is which.
  client.Send(Get("/echo/3") + RequestText("POST", "/echo/4") + Get("/echo/5"));
  EXPECT_EQ(client.Read().body, "GET|/echo/3|");
  EXPECT_EQ(client.Read().body, "POST|/echo/4|");
  EXPECT_EQ(client.Read().body, "GET|/echo/5|");

  client.Send(Get("/echo/6", "Connection: close\r\n"));
  Reply last = client.Read();
  EXPECT_EQ(last.body, "GET|/echo/6|");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

// Linux lists one directory per thread under /proc/self/task. The count covers the whole process,
// the test's own threads included, so callers compare it with an earlier count.
size_t ThreadCount() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    threads++;
  }
  return threads;
}

// The thread count once threads started for a burst of work have had time to end, or after 10 s.
size_t SettledThreadCount(size_t at_most) {
  // Returns the count even when it stayed too high for the full ten seconds; the caller's
  // comparison then fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() > at_most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ThreadCount();
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadAndAnswerLater) {
  constexpr size_t kConnections = 1000;
  // Both ends of every connection live in this process.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  // Raises the soft limit to 4096 as far as the hard limit allows, and never lowers it: 1024
  // becomes 4096, 20000 stays. The test needs two descriptors for each of the 1000 connections and
  // about 100 to spare, 2100 in all.
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, std::min<rlim_t>(saved.rlim_max, 4096));
  if (raised.rlim_cur < 2 * kConnections + 100) GTEST_SKIP() << "too few descriptors allowed";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const size_t idle_threads = ThreadCount();
  {
    // The inner scope closes all clients before the old limit is restored.
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kConnections; i++) {
      Client& client = *clients.emplace_back(std::make_unique<Client>(port()));
      client.Send(Get("/echo/first"));
      ASSERT_EQ(client.Read().body, "GET|/echo/first|") << "connection " << i;
    }
    // With 1000 open connections, two threads above the earlier count leave no room for a thread
    // per connection.
    EXPECT_LE(SettledThreadCount(idle_threads + 2), idle_threads + 2) << "between requests";

    // Half a request parks a connection as well; the rest arrives later.
    const std::string later = Get("/echo/later");
    // The request is 40 bytes long, so the first half ends after "GET /echo/later HTTP", in the
    // middle of the request line.
    for (auto& client : clients) client->Send(later.substr(0, later.size() / 2));
    EXPECT_LE(SettledThreadCount(idle_threads + 2), idle_threads + 2) << "with half-sent requests";
    for (auto& client : clients) client->Send(later.substr(later.size() / 2));
    for (size_t i = 0; i < kConnections; i++) {
      ASSERT_EQ(clients[i]->Read().body, "GET|/echo/later|") << "connection " << i;
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// HTTP/1.0 has no chunked coding. The 14 bytes of "GET|/echo/old|" fit the server's buffer, so
// their length can be sent. The 40,000 bytes exceed it, so the header leaves before the length is
// known and only the connection's end can mark the body's, even though the client asked for
// keep-alive.
TEST_F(ServerTest, Http10ClientsGetNoChunks) {
  handler_ = [](ResponseWriter& w, const Request&) { w.Write(std::string(40000, 'q')); };
  {
    Client client(port());
    client.Send("GET /echo/old HTTP/1.0\r\n\r\n");
    Reply reply = client.Read();
    EXPECT_EQ(reply.body, "GET|/echo/old|");
    EXPECT_EQ(reply.Header("Content-Length"), "14");
    EXPECT_FALSE(reply.Header("Connection"));
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(port());
    client.Send("GET /echo/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Reply reply = client.Read();
    EXPECT_EQ(reply.Header("Connection"), "keep-alive");
    client.Send("GET /h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Reply streamed = client.Read();  // no length to be had: the body ends with the connection
    EXPECT_FALSE(streamed.Header("Transfer-Encoding"));
    EXPECT_FALSE(streamed.Header("Content-Length"));
    EXPECT_EQ(streamed.body, std::string(40000, 'q'));
  }
}

// No handler here looks at the body, yet the server must take it off the connection: "hello" left
// unread would be parsed as the start of the second request.
TEST_F(ServerTest, RequestBodiesAreReadAndDropped) {
  Client client(port());
  client.Send("GET /echo/a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + Get("/echo/b"));
  EXPECT_EQ(client.Read().body, "GET|/echo/a|");
  EXPECT_EQ(client.Read().body, "GET|/echo/b|");

  client.Send(
      "POST /echo/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n"
      "0\r\n\r\n" +
      Get("/echo/d"));
  EXPECT_EQ(client.Read().body, "POST|/echo/c|");
  EXPECT_EQ(client.Read().body, "GET|/echo/d|");

  // A body far larger than any buffer, sent while the responses are read.
  const size_t size = 8 << 20;
  // Sending and reading run side by side, since a single thread could block in `send` while the
  // server waits for it to read. Send uses only the descriptor and Read alone touches `pending_`,
  // so they share no changing state. 8 MiB are exactly 128 blocks of 64 KiB, which meets the
  // declared length.
  std::thread sender([&] {
    client.Send("PUT /echo/e HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string block(64 * 1024, 'B');
    for (size_t sent = 0; sent < size; sent += block.size()) client.Send(block);
    client.Send(Get("/echo/f"));
  });
  EXPECT_EQ(client.Read().body, "PUT|/echo/e|");
  EXPECT_EQ(client.Read().body, "GET|/echo/f|");
  // Joined before the next send, as two threads sending at once could mix their bytes.
  sender.join();

  // A client that waits for leave to send its body gets it.
  client.Send("POST /echo/g HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim response has no body, so Read returns it as a reply of its own; the final one
  // follows once the body was sent.
  EXPECT_EQ(client.Read().status_line, "HTTP/1.1 100 Continue");
  client.Send("abc");
  EXPECT_EQ(client.Read().body, "POST|/echo/g|");
}

// Two pipelined requests are cut in two at places where a parser has to keep its state. A split of
// 7 sends "GET /ec" first; the one at "test\r" plus 5 leaves the LF for the second part. Both
// answers must come out the same wherever the cut falls.
TEST_F(ServerTest, RequestsSplitAcrossReadsAreReadWhole) {
  const std::string first = "GET /echo/a?x HTTP/1.1\r\nHost: test\r\nX-Long-Name: value\r\n\r\n";
  const std::string second = "POST /echo/b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string both = first + second;
  struct Case {
    const char* name;
    size_t split;  // the first part is sent, then after a pause the rest
  };
  const Case cases[] = {
      {"inside the request line", 7},
      {"after the request line", first.find("\r\n") + 2},
      {"inside a field name", first.find("X-Lo") + 4},
      {"between CR and LF", first.find("test\r") + 5},
      {"before the final CRLF", first.size() - 2},
      {"after a pipelined request's line", first.size() + second.find("\r\n") + 2},
      {"inside a pipelined body", both.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.Send(both.substr(0, c.split));
    // Gives the server time to read the first part alone; without the pause both parts would often
    // arrive together.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.Send(both.substr(c.split));
    const Reply a = client.Read();
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, "GET|/echo/a|x");
    const Reply b = client.Read();
    EXPECT_EQ(b.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(b.body, "POST|/echo/b|");
  }
}

TEST_F(ServerTest, AHeadInManySmallPiecesIsReadWhole) {
  handler_ = [](ResponseWriter& w, const Request& request) {
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Long") w.Write(value);
    }
  };
  // Far longer than the buffer a connection keeps between requests, in pieces that mostly find
  // the server waiting for more.
  std::string value;
  // The same pattern as in TempFile. A piece has 128 bytes, which is no multiple of 26, so one
  // that is lost or doubled shifts the letters after it.
  for (size_t i = 0; i < 300 * 1024; i++) value += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string head = Get("/h/long", "X-Long: " + value + "\r\n");
  Client client(port());
  // Otherwise the kernel may hold small sends back and join them into larger segments.
  client.NoDelay();
  constexpr size_t kPiece = 128;
  for (size_t at = 0; at < head.size(); at += kPiece) {
    ASSERT_TRUE(client.Send(head.substr(at, kPiece)));
    // Pauses after every 64 pieces, that is after each 8 KiB.
    if (at / kPiece % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Reply reply = client.Read();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body.size(), value.size());
  EXPECT_TRUE(reply.body == value);
  // The connection goes on.
  client.Send(Get("/echo/next"));
  EXPECT_EQ(client.Read().body, "GET|/echo/next|");
}

// The last case spreads the codings over two header lines, which count as the one list "GZIP,
// chunked", and also shows that a coding's case does not matter.
TEST_F(ServerTest, TransferCodingsNotImplementedAreRefusedAndTheConnectionCloses) {
  struct Case {
    const char* codings;
    const char* status_line;
  };
  const Case cases[] = {
      // Without chunked last, the body's end cannot be found.
      {"chunked, gzip", "HTTP/1.1 400 Bad Request"},
      {"gzip", "HTTP/1.1 400 Bad Request"},
      // Chunked last, after a coding this server cannot take off.
      {"gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"GZIP\r\nTransfer-Encoding: chunked", "HTTP/1.1 501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    Client client(port());
    // The body, read as anything else, would be a second request.
    client.Send("POST /echo/a HTTP/1.1\r\nTransfer-Encoding: "s + c.codings + "\r\n\r\n" +
                Get("/echo/smuggled"));
    const Reply reply = client.Read();
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.Header("Connection"), "close");
    // An answer to the GET that stands in the body would be found here as leftover bytes.
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// One handler defers every exchange and keeps its completion in `waiting`; `finish_all` answers
// them from a new thread. `gone` counts the callbacks given to Defer, which report that a client
// has left, and it adds up over the whole test.
TEST_F(ServerTest, DeferredAnswersAreFinishedFromAnotherThread) {
  std::mutex mutex;
  std::vector<Completion> waiting;
  std::atomic<int> gone{0};
  handler_ = [&](ResponseWriter& w, const Request&) {
    Completion completion = w.Defer([&] { gone++; });
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(completion));
  };
  auto finish_all = [&](std::string_view body) {
    // The completions are swapped out under the lock and used after it is released, so a handler
    // that defers meanwhile is not held up. The thread is joined, so every Complete has returned
    // when `finish_all` does.
    std::thread([&, body] {
      std::vector<Completion> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(waiting);
      }
      for (const Completion& completion : taken) completion.Complete(TextAnswer(body));
    }).join();
  };
  auto wait_for = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Gives up silently at the deadline; the checks that follow then fail.
        if (waiting.size() >= count || std::chrono::steady_clock::now() > deadline) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // Hundreds waiting hold no thread, and whatever needs no deferral is answered meanwhile.
  constexpr size_t kDeferred = 300;
  const size_t threads_before = ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kDeferred; i++) {
    clients.push_back(std::make_unique<Client>(port()));
    // The second request is sent along with the first, so it has to wait behind the deferred one
    // and be answered after it.
    clients.back()->Send(Get("/h/deferred") + Get("/echo/after"));
  }
  wait_for(kDeferred);
  // With 8 cores this allows 4 * 8 + 16 = 48 more threads, far fewer than the 300 exchanges that
  // wait.
  EXPECT_LE(ThreadCount(), threads_before + 4 * std::thread::hardware_concurrency() + 16);
  EXPECT_EQ(Exchange(Get("/echo/meanwhile")).body, "GET|/echo/meanwhile|");
  finish_all("later");
  for (auto& client : clients) {
    const Reply reply = client->Read();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "later");
    EXPECT_EQ(client->Read().body, "GET|/echo/after|");  // the connection went on
  }
  clients.clear();
  // All these clients closed only after their answers, so none of them counts as having left while
  // it waited.
  EXPECT_EQ(gone.load(), 0);

  auto wait_for_gone = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gone.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // Bytes a waiting client pipelines meanwhile are neither lost nor taken for its end.
  {
    Client client(port());
    client.Send(Get("/h/pipelining"));
    wait_for(1);
    client.Send(Get("/echo/next"));
    // Time for the server to notice the new bytes and, were it wrong, to report the client as
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gone.load(), 0);
    finish_all("answered");
    EXPECT_EQ(client.Read().body, "answered");
    EXPECT_EQ(client.Read().body, "GET|/echo/next|");
  }

  // A client that closes its sending side while it waits, as a browser leaving a page does, is
  // gone at once, however much it pipelined unread behind the request: told once, and the late
  // answer goes nowhere. So is one that resets.
  const std::function<void(Client&)> leaving[] = {
      [](Client& client) { client.CloseSending(); },
      [](Client& client) { client.Reset(); },
  };
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "end of file" : "reset");
    Client client(port());
    client.Send(Get("/h/leaving") + Get("/echo/behind"));
    wait_for(1);
    leaving[i](client);
    wait_for_gone(i + 1);
    EXPECT_EQ(gone.load(), i + 1);
    finish_all("nobody reads this");
    // Only the half-closed client can still read: it must see the connection end without an answer
    // to either request. The other gave up its descriptor in Reset.
    if (i == 0) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  // Checked again after the late completions, which must not report a client a second time.
  EXPECT_EQ(gone.load(), 2);
  EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
}

// The answer and the reset race: the server must neither serve a connection that has gone nor
// lose one that goes on.
TEST_F(ServerTest, AnAnswerFinishedAsItsClientGoesLeavesTheServerWhole) {
  Handed handed;
  handler_ = handed.Deferring();
  for (int i = 0; i < 400; i++) {
    // Half of the clients reset; the others read the answer and close as the server closes.
    const bool resets = i % 2 == 0;
    Client client(port());
    client.Send("GET /h/race HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Completion completion = handed.Take();
    // The completion is moved into the thread, completed and then replaced by an empty one, so
    // that giving up the handle also happens there, while the client may be resetting.
    std::thread finisher([completion = std::move(completion)]() mutable {
      completion.Complete(TextAnswer("late"));
      completion = Completion();
    });
    if (resets) {
      client.Reset();
    } else {
      EXPECT_EQ(client.Read().body, "late");
    }
    finisher.join();
  }
  EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
}

// Normally a handler that writes nothing gets a 500 sent for it; here there is nobody left to send
// it to. The handler blocks until the client has reset, so the order of events is fixed. It may
// run only once, as a promise gives out its future only once.
TEST_F(ServerTest, AHandlerThatAnswersNothingToAGoneClientClosesSilently) {
  std::promise<void> reset;
  std::promise<bool> gone;
  handler_ = [&](ResponseWriter& w, const Request&) {
    reset.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone.set_value(w.PeerGone());
  };
  {
    Client client(port());
    client.Send(Get("/h/"));
    // Lets the server read the request and start the handler first; a reset that came earlier
    // could discard the request unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Reset();
    reset.set_value();
  }
  EXPECT_TRUE(gone.get_future().get());
  EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
}

// Clients stalled in one state each hold no thread: `kClients` of them keep the pool within its
// bound, and a fresh client is answered meanwhile.
class StalledClientsTest : public ServerTest {
 protected:
  static constexpr size_t kClients = 1000;

  // The limit is raised before the server starts. A skip returns before the base class has set
  // anything up, and TearDown still runs then, which ServerTest::TearDown allows for.
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit raised = saved_;
    raised.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, std::min<rlim_t>(saved_.rlim_max, 4096));
    if (raised.rlim_cur < 2 * kClients + 100) GTEST_SKIP() << "too few descriptors allowed";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Opens the clients, each sending `request` and reading nothing, then checks the server.
  void ExpectStalledHoldNoThread(const std::string& request, bool small_window = false) {
    const size_t threads_before = ThreadCount();
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kClients; i++) {
      clients.push_back(std::make_unique<Client>(port(), "127.0.0.1", AF_INET, small_window));
      ASSERT_TRUE(clients.back()->Send(request)) << "client " << i;
    }
    // Gives the server time to take up the connections, so that any threads it would spend on them
    // show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(ThreadCount(), threads_before + 4 * std::thread::hardware_concurrency() + 16);
    EXPECT_EQ(Exchange(Get("/echo/meanwhile")).body, "GET|/echo/meanwhile|");
    // Ends each connection at once, with whatever is unsent or unread dropped.
    for (auto& client : clients) client->Reset();
  }

  rlimit saved_;
};

// The blank line never comes, so the server is left with 5000 letters of an unfinished head.
TEST_F(StalledClientsTest, LongHeaders) {
  ExpectStalledHoldNoThread("GET /echo/a HTTP/1.1\r\nX-Long: " + std::string(5000, 'h'));
}

// The head is whole, but 999,997 of the declared bytes never arrive.
TEST_F(StalledClientsTest, OwedBodies) {
  ExpectStalledHoldNoThread("POST /echo/a HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc");
}

// The client takes almost nothing of the 4 MiB, so the transfer stalls with most of the file
// unsent. The handler closes its descriptor as soon as WriteFile returns, whether or not the
// client has read anything by then.
TEST_F(StalledClientsTest, SlowDownloadReaders) {
  const TempFile file(4 << 20);
  handler_ = [&](ResponseWriter& w, const Request&) {
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    w.SetHeader("Content-Length", std::to_string(file.content().size()));
    w.WriteFile(fd, file.content().size());
    ::close(fd);
  };
  ExpectStalledHoldNoThread(Get("/h/download"), /*small_window=*/true);
}

TEST_F(StalledClientsTest, SlowStreamReaders) {
  handler_ = [](ResponseWriter& w, const Request&) {
    // The callback runs again as long as it returns true, here 4096 times for 4 MiB in all. The
    // counter is shared because the callback goes on after the handler and its locals are gone.
    auto left = std::make_shared<int>(4096);
    w.Stream([left](ResponseWriter& writer) {
      writer.Write(std::string(1024, 'l'));
      return --*left > 0;
    });
  };
  ExpectStalledHoldNoThread(Get("/h/listing"), /*small_window=*/true);
}

TEST_F(ServerTest, SurvivesClientsThatLeaveMidResponse) {
  enum class Body { kChunked, kLength, kFile };
  const TempFile file(1 << 20);
  for (Body body : {Body::kChunked, Body::kLength, Body::kFile}) {
    SCOPED_TRACE(static_cast<int>(body));
    std::promise<int> writes_until_refused;
    handler_ = [&](ResponseWriter& w, const Request&) {
      // One tebibyte is never reached: 65,536 writes of 1 MiB make 64 GiB. A refused write thus
      // means that the client has gone, not that the declared length is used up.
      if (body != Body::kChunked) w.SetHeader("Content-Length", std::to_string(1ull << 40));
      const std::string block(64 * 1024, 'x');
      const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
      // One write more than the peer can take, then refused for good; bounded in case writes
      // never fail.
      auto write = [&] {
        if (body != Body::kFile) return w.Write(block);
        ::lseek(fd, 0, SEEK_SET);
        // The descriptor is rewound before each call, so every write can send the whole file
        // again.
        return w.WriteFile(fd, file.content().size());
      };
      int writes = 0;
      while (writes < (1 << 16) && write()) writes++;
      // Once a write was refused, the next must be refused too.
      EXPECT_FALSE(write());
      ::close(fd);
      writes_until_refused.set_value(writes);
    };
    {
      Client client(port());
      client.Send(Get("/h/"));
      // Read a little of the response, then go away with the rest unread.
      EXPECT_GE(client.ReadAtLeast(100000).size(), 100000u);
    }
    std::future<int> refused = writes_until_refused.get_future();
    // This also keeps the locals that the handler captured by reference in place until it has
    // finished with them.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // Reaching the bound would mean that no write was ever refused.
    EXPECT_LT(refused.get(), 1 << 16);
    EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
  }
}

// The header and "partial" may be out already, so no error response can replace them. The client
// must see a body that does not end properly, and the server has to go on serving others.
TEST_F(ServerTest, AHandlerThatThrowsEndsOnlyItsConnection) {
  handler_ = [](ResponseWriter& w, const Request&) {
    w.Write("partial");
    throw std::runtime_error("handler bug");
  };
  Client client(port());
  client.Send(Get("/h/"));
  EXPECT_FALSE(client.Read().complete);
  EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
}

int IntOption(int fd, int level, int name) {
  // Stays -1 when the option cannot be read, which matches none of the expected values.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The client and the server live in one process, so its descriptor table shows both ends. Every
// socket must be closed on exec, and the accepted one is picked out by its addresses for the
// checks of its options.
TEST_F(ServerTest, SocketsAreClosedOnExecAndAcceptedOnesProbed) {
  Client client(port());
  client.Send(Get("/echo/open"));
  EXPECT_EQ(client.Read().body, "GET|/echo/open|");  // the connection stays open
  int sockets = 0;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).native();
    // Skips files, pipes and the iterator's own directory, and entries whose link cannot be read.
    if (error || !target.starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().native());
    sockets++;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The client's local port is another, which leaves the listener and the accepted socket; the
    // listener has no peer, so `getpeername` fails for it.
    if (LocalPort(fd) != port() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    accepted++;
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 180);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 180);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  }
  EXPECT_GE(sockets, 3);  // the listener, the accepted connection, the client
  EXPECT_EQ(accepted, 1);
}

TEST_F(ServerTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
#ifdef OSTREL_SANITIZED
  // The sanitizer runtimes probe memory through a pipe of their own; in a process without a free
  // descriptor their checks on the server's threads misfire, so only the plain build runs this.
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  // Nothing in the window below may need a descriptor, the sanitizers' checks included.
  const uint16_t server_port = port();
  // Built beforehand, so that the window below only connects, sends and reads.
  const std::string request = Get("/echo/starved");
  testsupport::LastDescriptor last;
  {
    Client client(server_port);  // the last descriptor: the server's accept fails for want of one
    client.Send(request);
    // Time for the server to try to accept and fail. The kernel has completed the connection by
    // itself and keeps it queued, so it can be accepted once a descriptor is free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last.Release();
    EXPECT_EQ(client.Read().body, "GET|/echo/starved|");
  }
  EXPECT_EQ(Exchange(Get("/echo/after")).body, "GET|/echo/after|");
}

TEST_F(ServerTest, ListenFailuresAreOneLine) {
  // The fixture's own server holds this port.
  const std::string in_use = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string address;
    std::string message;
  };
  const Case cases[] = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<Server>> server = Server::Listen(c.address, mux_);
    ASSERT_FALSE(server) << c.address;
    EXPECT_EQ(server.error().message(), c.message);
  }
}

// Serves one request from a server listening on `address`, reached at `host`.
void ExpectServes(const std::string& address, const char* host, int family) {
  ServeMux mux;
  mux.Handle("/", [](ResponseWriter& w, const Request& request) { w.Write(request.path); });
  base::Result<std::unique_ptr<Server>> server = Server::Listen(address, mux);
  ASSERT_TRUE(server) << address << ": " << server.error().message();
  std::thread serving([&] { EXPECT_TRUE((*server)->Serve()); });
  {
    Client client((*server)->port(), host, family);
    // A failed connect is already recorded by Client. The exchange is skipped, but the code below
    // still has to run, because destroying a thread that was not joined ends the process.
    if (client.connected()) {
      client.Send(Get("/x"));
      EXPECT_EQ(client.Read().body, "/x") << address;
    }
  }
  (*server)->Shutdown();
  serving.join();
}

// Binding tells more than creating the socket: a kernel may support IPv6 while no interface has
// the address ::1. The zeroed port asks for any free one.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// An answer completed on another thread while its server shuts down and is freed, and one
// completed after: neither may touch anything of the server.
TEST(ServerShutdown, AnAnswerCompletedAsTheServerEndsTouchesNothingOfIt) {
  // The outcome depends on how the threads interleave, so the race is run a hundred times with a
  // new server each time.
  for (int i = 0; i < 100; i++) {
    ServeMux mux;
    std::promise<Completion> handed;
    mux.Handle("/", [&](ResponseWriter& w, const Request&) { handed.set_value(w.Defer([] {})); });
    base::Result<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1:0", mux);
    ASSERT_TRUE(server) << server.error().message();
    std::thread serving([&] { EXPECT_TRUE((*server)->Serve()); });
    Client client((*server)->port());
    client.Send(Get("/"));
    // Waits until the handler has deferred the exchange, so the shutdown below always meets one
    // that is open.
    const Completion completion = handed.get_future().get();
    std::thread completer([&] { completion.Complete(TextAnswer("late")); });
    (*server)->Shutdown();
    serving.join();
    server->reset();
    completer.join();
    // By now the server is freed, and the completion has been used once already.
    completion.Complete(TextAnswer("later still"));
  }
}

// Completing a deferred answer returns at once whatever the client does: here it reads nothing
// of a large answer, shared bytes or a 64 MiB file with what follows it. The answer goes out
// meanwhile from the poller, and arrives whole.
TEST_F(ServerTest, CompletingADeferredAnswerNeverWaitsForTheClient) {
  const TempFile file(64 << 20);
  const uint64_t size = file.content().size();
  // The first 16 MiB of the file's content.
  auto shared = std::make_shared<const std::string>(file.content().substr(0, 16 << 20));
  struct Case {
    std::string name;
    std::function<Answer()> answer;
    std::string body;
  };
  const Case cases[] = {
      {"shared bytes", [&] { return TextAnswer(*shared); }, *shared},
      {"a file, then bytes",
       [&] {
         // The stream callback holds a share of the file, so the descriptor stays open until the
         // callback itself is destroyed, long after the lambda that built the answer has returned.
         auto opened =
             std::make_shared<base::File>(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
         Answer answer;
         answer.status = 200;
         // The file plus the four bytes of "tail".
         answer.headers.emplace_back("Content-Length", std::to_string(size + 4));
         answer.stream = [opened, size](ResponseWriter& w) {
           w.WriteFile(opened->fd(), size);
           w.Write("tail");
           return false;
         };
         return answer;
       },
       file.content() + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Completion> handed;
    handler_ = [&](ResponseWriter& w, const Request&) { handed.set_value(w.Defer([] {})); };
    Client client(port(), "127.0.0.1", AF_INET, /*small_window=*/true);
    client.Send(Get("/h/big"));
    const Completion completion = handed.get_future().get();
    std::future<void> completed =
        std::async(std::launch::async, [&] { completion.Complete(c.answer()); });
    // Should Complete wait for the client, this times out and records a failure; the read below
    // then lets it finish, so the test does not hang in the future's destructor.
    EXPECT_EQ(completed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // No thread of the server waits for this client either.
    EXPECT_EQ(Exchange(Get("/echo/meanwhile")).body, "GET|/echo/meanwhile|");
    // Only here does the client begin to read.
    const Reply reply = client.Read();
    EXPECT_EQ(reply.body.size(), c.body.size());
    EXPECT_TRUE(reply.body == c.body);
  }
}

// A completion counts once, and only for its own exchange: on a keep-alive connection an
// earlier exchange's completion, used again, answers nothing of a later one.
TEST_F(ServerTest, AStaleCompletionAnswersNothing) {
  Handed handed;
  handler_ = handed.Deferring();
  Client client(port());
  client.Send(Get("/h/1"));
  const Completion first = handed.Take();
  first.Complete(TextAnswer("first"));
  first.Complete(TextAnswer("first again"));
  EXPECT_EQ(client.Read().body, "first");
  client.Send(Get("/h/2"));
  const Completion second = handed.Take();
  // Used while the second exchange is open on the same connection. If it counted, the client would
  // read "stale" instead of "second".
  first.Complete(TextAnswer("stale"));
  second.Complete(TextAnswer("second"));
  EXPECT_EQ(client.Read().body, "second");
  // Shows that the ignored completions left no stray bytes behind.
  client.Send(Get("/echo/3"));
  EXPECT_EQ(client.Read().body, "GET|/echo/3|");
}

// A missing host means all interfaces, so ":0" is tried over IPv4 and, where the machine has it,
// over IPv6. "localhost" has to be reachable over IPv4.
TEST(ServerListen, AcceptsTheAddressForms) {
  ExpectServes("127.0.0.1:0", "127.0.0.1", AF_INET);
  ExpectServes(":0", "127.0.0.1", AF_INET);  // every interface, IPv4 included
  ExpectServes("localhost:0", "127.0.0.1", AF_INET);
  if (HasIpv6Loopback()) {
    ExpectServes("[::1]:0", "::1", AF_INET6);
    ExpectServes(":0", "::1", AF_INET6);
  }
}

}  // namespace
}  // namespace http
