// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/outbox.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/eintr.h"

namespace http {
namespace {

// Sends bytes and files to a socket in order and queues what it does not take. Send and SendFile
// flush whatever waits first, then try the socket directly and put only the remainder in waiting_,
// so later data cannot overtake earlier data. Flush drains that queue from the front, choosing
// SendFileFront or SendBytes by the kind of entry. On a full socket, `wait` decides between
// polling in WaitWritable and returning kBlocked. Attach must come before any sending.
constexpr uint64_t kSendfileMax = 0x7ffff000;  // the most one sendfile(2) call moves
constexpr size_t kPiecesAtOnce = 16;           // waiting pieces one sendmsg(2) takes

// An entry is a copy when it is neither of the other kinds, so a shared entry must never be left
// with an empty view: it would pass for a copy.
bool IsCopy(const auto& waiting) { return !waiting.file.valid() && waiting.shared.view.empty(); }

// Whether `piece` is the end of `shared`, so that it need not be copied to wait.
bool EndsShared(const iovec& piece, const SharedBytes* shared) {
  // Holds for a piece already sent in part too: with 30 of 100 shared bytes gone, the remaining 70
  // still stop at the buffer's end.
  if (shared == nullptr) return false;
  const char* start = static_cast<const char*>(piece.iov_base);
  const char* end = shared->view.data() + shared->view.size();
  return start >= shared->view.data() && start + piece.iov_len == end;
}

}  // namespace

void Outbox::Attach(int socket) {
  // Clear changes only the bookkeeping and makes no call on the old socket. The descriptor is
  // borrowed; nothing here closes it.
  Clear();
  socket_ = socket;
}

size_t Outbox::copied() const {
  size_t bytes = 0;
  // Shared and file entries have an empty `copy` and add nothing.
  for (const Waiting& waiting : waiting_) bytes += waiting.copy.size();
  return bytes;
}

void Outbox::Clear() {
  waiting_.clear();
  corked_ = false;  // the socket's option goes with the socket, or with its next file
}

Outbox::Sent Outbox::Send(iovec* pieces, size_t count, bool more, bool wait,
                          const SharedBytes* shared) {
  if (!waiting_.empty()) {
    const Sent before = Flush(wait);
    // The new pieces join the queue behind the older data. After a broken or truncated flush they
    // are dropped, as the stream already has a gap.
    if (before == Sent::kBlocked) Keep(pieces, count, shared);
    if (before != Sent::kDone) return before;
  }
  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (count > 0) {
    // Leading empty pieces are skipped so that sendmsg(2) has bytes to send.
    if (pieces->iov_len == 0) {
      pieces++;
      count--;
      continue;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = base::RetryOnEintr([&] { return ::sendmsg(socket_, &message, flags); });
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) {
        Keep(pieces, count, shared);
        return Sent::kBlocked;
      }
      if (WaitWritable()) continue;
      return Sent::kBroken;
    }
    if (sent < 0) return Sent::kBroken;
    // Step over what went out: whole pieces, then part of the next one.
    size_t left = static_cast<size_t>(sent);
    // With pieces of 10, 20 and 30 bytes and 15 sent, the first is passed, 5 remain, and the
    // second is cut to its last 15. The caller's array is changed in place.
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      pieces++;
      count--;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return Sent::kDone;
}

Outbox::Sent Outbox::SendFile(base::File& file, uint64_t offset, uint64_t size, bool wait) {
  if (!waiting_.empty()) {
    const Sent before = Flush(wait);
    if (before == Sent::kBroken || before == Sent::kTruncated) return before;
  }
  ssize_t n = 0;
  // Tried directly only when nothing waits; otherwise the file would go out ahead of queued bytes.
  if (waiting_.empty()) {
    // The first sendfile(2) tells a file it cannot read, which is then copied instead.
    off_t at = static_cast<off_t>(offset);
    n = base::RetryOnEintr(
        [&] { return ::sendfile(socket_, file.fd(), &at, std::min(size, kSendfileMax)); });
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      SetCork(false);
      return Sent::kNoSendfile;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      SetCork(false);
      return n == 0 ? Sent::kTruncated : Sent::kBroken;
    }
  }
  const uint64_t sent = n > 0 ? static_cast<uint64_t>(n) : 0;
  // Queued even when all of it went, so that Flush finishes it and takes the cork off in one
  // place. With offset 200, size 1000 and 300 sent, the entry starts at 500 with 700 left.
  Waiting& rest = waiting_.emplace_back();
  rest.file = std::move(file);
  rest.offset = offset + sent;
  rest.left = size - sent;
  return Flush(wait);
}

Outbox::Sent Outbox::Flush(bool wait) {
  while (!waiting_.empty()) {
    const Sent sent = waiting_.front().file.valid() ? SendFileFront(wait) : SendBytes(wait);
    if (sent == Sent::kDone) continue;
    // A failure leaves a hole in the stream, so nothing behind it may be sent.
    if (sent != Sent::kBlocked) waiting_.clear();
    return sent;
  }
  return Sent::kDone;
}

Outbox::Sent Outbox::SendFileFront(bool wait) {
  Waiting& file = waiting_.front();
  while (file.left > 0) {
    off_t at = static_cast<off_t>(file.offset);
    const ssize_t n = base::RetryOnEintr([&] {
      return ::sendfile(socket_, file.file.fd(), &at, std::min(file.left, kSendfileMax));
    });
    if (n > 0) {
      // Progress is kept in the entry, so a blocked file resumes here on the next Flush.
      file.offset += static_cast<uint64_t>(n);
      file.left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return Sent::kBlocked;
      // When the wait fails, control falls through to the failure path below, where the negative
      // `n` gives kBroken.
      if (WaitWritable()) continue;
    }
    SetCork(false);
    return n == 0 ? Sent::kTruncated : Sent::kBroken;  // a file shorter than announced, or gone
  }
  // This ends the life of the `file` reference. Removing the cork then lets a last partial segment
  // leave.
  waiting_.erase(waiting_.begin());
  SetCork(false);
  return Sent::kDone;
}

Outbox::Sent Outbox::SendBytes(bool wait) {
  for (;;) {
    // Rebuilt each round, because erasing entries below moves the strings these point into.
    iovec pieces[kPiecesAtOnce];
    size_t count = 0;
    for (const Waiting& waiting : waiting_) {
      if (waiting.file.valid() || count == kPiecesAtOnce) break;
      const std::string_view bytes = IsCopy(waiting) ? waiting.copy : waiting.shared.view;
      pieces[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
    }
    if (count == 0) return Sent::kDone;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = base::RetryOnEintr(
        [&] { return ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return Sent::kBlocked;
      if (WaitWritable()) continue;
      return Sent::kBroken;
    }
    if (sent < 0) return Sent::kBroken;
    size_t left = static_cast<size_t>(sent);
    size_t done = 0;
    // With entries of 100 and 50 bytes and 120 sent, one is done and 20 are left, to be cut from
    // the second once it is the front. What remains of that entry is never empty.
    for (; done < count && left >= pieces[done].iov_len; done++) left -= pieces[done].iov_len;
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(done));
    if (left > 0) {
      Waiting& front = waiting_.front();
      if (IsCopy(front)) {
        front.copy.erase(0, left);
      } else {
        front.shared.view.remove_prefix(left);
      }
    }
  }
}

void Outbox::Keep(const iovec* pieces, size_t count, const SharedBytes* shared) {
  for (size_t i = 0; i < count; i++) {
    const std::string_view bytes(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    if (bytes.empty()) continue;
    if (EndsShared(pieces[i], shared)) {
      // The owner is stored along with the view to the bytes.
      waiting_.emplace_back().shared = {shared->owner, bytes};
    } else {
      // Neighbouring copied pieces merge into one entry, which saves places in the next
      // sendmsg(2).
      Back().copy.append(bytes);
    }
  }
}

Outbox::Waiting& Outbox::Back() {
  // A copy is extended only at the very end of the queue; bytes following a file or shared entry
  // start a new one to keep their order.
  if (waiting_.empty() || !IsCopy(waiting_.back())) waiting_.emplace_back();
  return waiting_.back();
}

bool Outbox::WaitWritable() const {
  // Blocks the calling thread without a time limit. An error on the socket counts as failure even
  // when it is reported writable.
  pollfd writable{socket_, POLLOUT, 0};
  const int n = base::RetryOnEintr([&] { return ::poll(&writable, 1, -1); });
  return n > 0 && (writable.revents & POLLOUT) != 0 && (writable.revents & POLLERR) == 0;
}

void Outbox::SetCork(bool on) {
  // Repeated requests for the same state cost no system call.
  if (corked_ == on) return;
  corked_ = on;
  const int value = on ? 1 : 0;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace http
