// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a request head that outgrows its free room: every doubling of its buffer is asked for
// before more of it is read, however much of it has already arrived.
#include "http/requestReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace http {
namespace {

class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    const int room = 1 << 20;
    ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int reading() const { return fds_[0]; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(RequestReader, AHeadThatArrivedWholeAsksForEachDoublingBeyondItsFreeRoom) {
  // The buffer doubles, from what it holds when it is full: how often depends on how the bytes
  // came in, within these bounds.
  struct Case {
    size_t pad;
    size_t fewest_asks;
    size_t most_asks;
  };
  constexpr size_t kKiB = 1024;
  const Case cases[] = {
      {32 * kKiB, 0, 0},
      {100 * kKiB, 1, 2},
      {200 * kKiB, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    SocketPair pair;
    pair.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(c.pad, 'a') + "\r\n\r\n");
    RequestReader reader;
    size_t granted = RequestReader::kFreeHead;
    size_t asks = 0;
    RequestReader::Outcome outcome;
    while ((outcome = reader.Read(pair.reading())) == RequestReader::Outcome::kGrow) {
      // Nothing beyond the room granted so far has been read, and the room asked is more.
      EXPECT_LE(reader.buffered(), granted);
      EXPECT_GT(reader.wanted(), granted);
      EXPECT_LE(reader.wanted(), 2 * reader.buffered() + 4096);
      granted = reader.wanted();
      reader.Grant(granted);
      asks++;
    }
    EXPECT_EQ(outcome, RequestReader::Outcome::kRequest);
    EXPECT_GE(asks, c.fewest_asks);
    EXPECT_LE(asks, c.most_asks);
    EXPECT_EQ(reader.request().headers.back().second.size(), c.pad);
  }
}

}  // namespace
}  // namespace http
