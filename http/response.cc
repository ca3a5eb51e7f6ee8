// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/response.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/controls.h"
#include "base/eintr.h"
#include "base/log.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kDefaultType = "text/plain; charset=utf-8";
constexpr size_t kSendfileMax = 0x7ffff000;  // the most one sendfile(2) call moves

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); i++) {
    if (boost::beast::iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// A header name must be a token; anything else could not be parsed by the client.
bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == '\0') return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends a header value with CR and LF as spaces, so no value can end the header early; the
// blanks around it go, as a client would drop them anyway.
void AppendValue(std::string& out, std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void AppendNumber(std::string& out, uint64_t value, int base = 10) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  const bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out += "status code ";
    AppendNumber(out, static_cast<uint64_t>(status));
  } else {
    const auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

// "Date: ...\r\n" for the current second, formatted once per second and thread.
std::string_view DateLine() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t formatted = -1;
  thread_local char line[64];
  thread_local size_t length = 0;
  const time_t now = std::time(nullptr);
  if (now != formatted) {
    tm utc{};
    gmtime_r(&now, &utc);
    const int n = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    length = n > 0 && static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : 0;
    formatted = now;
  }
  return {line, length};
}

iovec Piece(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// A body write this size or smaller that ends a body of declared length is kept when the socket
// is full rather than waited for: the handler is done with it, and the poller sends the rest.
constexpr size_t kKeptLastWrite = 256 * 1024;

}  // namespace

namespace {

// Body buffers of responses that ended, kept by each thread for the next ones: a connection
// gives its buffer back whenever it waits between requests, and a keep-alive client's next
// request should not cost an allocation.
class SpareBuffers {
 public:
  std::unique_ptr<char[]> Take() {
    if (spare_.empty()) return std::unique_ptr<char[]>(new char[Response::kBufferSize]);
    std::unique_ptr<char[]> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void Give(std::unique_ptr<char[]> buffer) {
    if (buffer && spare_.size() < kKept) spare_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKept = 4;
  std::vector<std::unique_ptr<char[]>> spare_;
};

thread_local SpareBuffers spare_buffers;

// Responses given back, at most a few per thread.
constexpr size_t kSpareResponses = 4;
thread_local std::vector<std::unique_ptr<Response>> spare_responses;

}  // namespace

std::unique_ptr<Response> Response::Take(int socket, Deferrer* deferrer) {
  if (spare_responses.empty()) return std::make_unique<Response>(socket, deferrer);
  std::unique_ptr<Response> response = std::move(spare_responses.back());
  spare_responses.pop_back();
  response->socket_ = socket;
  response->deferrer_ = deferrer;
  response->corked_ = false;
  return response;
}

void Response::Give(std::unique_ptr<Response> response) {
  if (!response) return;
  response->Abandon();
  response->socket_ = -1;
  response->deferrer_ = nullptr;
  if (spare_responses.size() < kSpareResponses) spare_responses.push_back(std::move(response));
}

Response::Response(int socket, Deferrer* deferrer)
    : socket_(socket), deferrer_(deferrer), buffer_(spare_buffers.Take()) {}

void Response::Park() {
  if (buffered_ == 0) spare_buffers.Give(std::move(buffer_));
}

char* Response::Buffer() {
  if (!buffer_) buffer_ = spare_buffers.Take();
  return buffer_.get();
}

Response::~Response() { Abandon(); }

void Response::Begin(const Request& request, int version, bool keep_alive) {
  request_ = &request;
  may_wait_ = true;
  finished_ = false;
  unsent_.clear();
  producer_ = nullptr;
  head_method_ = request.method == "HEAD";
  http10_ = version < 11;
  client_keep_alive_ = keep_alive;
  status_ = 0;
  sealed_ = false;
  header_count_ = 0;
  body_allowed_ = true;
  declared_.reset();
  has_type_ = has_date_ = handler_close_ = false;
  accepted_ = 0;
  head_sent_ = false;
  framing_ = Framing::kLength;
  closing_ = broken_ = truncated_ = false;
  buffered_ = 0;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (sealed_) return;
  for (size_t i = 0; i < header_count_; i++) {
    if (boost::beast::iequals(headers_[i].first, name)) {
      headers_[i].second.assign(value);
      return;
    }
  }
  if (header_count_ < headers_.size()) {
    headers_[header_count_].first.assign(name);
    headers_[header_count_].second.assign(value);
  } else {
    headers_.emplace_back(name, value);
  }
  header_count_++;
}

void Response::WriteHeader(int status) {
  if (sealed_) return;
  status_ = status >= 100 && status <= 999 ? status : 500;
  Seal();
}

void Response::Seal() {
  sealed_ = true;
  if (status_ == 0) status_ = 200;
  body_allowed_ = status_ >= 200 && status_ != 204 && status_ != 304;
  for (size_t i = 0; i < header_count_; i++) {
    const auto& [name, value] = headers_[i];
    if (boost::beast::iequals(name, "Content-Length")) {
      declared_ = ParseLength(value);  // an invalid length is dropped, and the body framed anew
    } else if (boost::beast::iequals(name, "Content-Type")) {
      has_type_ = true;
    } else if (boost::beast::iequals(name, "Date")) {
      has_date_ = true;
    } else if (boost::beast::iequals(name, "Connection")) {
      handler_close_ = ContainsIgnoringCase(value, "close");
    }
  }
}

bool Response::Accepts(uint64_t size) const {
  if (!body_allowed_ || broken_) return false;
  return !declared_ || size <= *declared_ - accepted_;
}

bool Response::Write(std::string_view bytes) {
  if (!sealed_) WriteHeader(200);
  if (!SettleFile() || !Accepts(bytes.size())) return false;
  accepted_ += bytes.size();
  if (head_method_ || bytes.empty()) return true;
  if (bytes.size() <= kBufferSize - buffered_) {
    std::memcpy(Buffer() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return true;
  }
  return Flush(bytes, false, false);
}

bool Response::WriteFile(int fd, uint64_t size) {
  if (!sealed_) WriteHeader(200);
  if (!SettleFile() || !Accepts(size)) return false;
  if (head_method_ || size == 0) {
    accepted_ += size;
    return true;
  }
  return declared_ ? SendFileBody(fd, size) : CopyFileBody(fd, size);
}

bool Response::SendFileBody(int fd, uint64_t size) {
  // Corked from the head to the end of the file, as nginx's tcp_nopush does: curl reads such a
  // stream a few percent faster on loopback. The cork comes off when the file is done or broke.
  SetCork(true);
  if (!Flush({}, true, false)) {
    SetCork(false);
    return false;
  }
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  // The file goes on from a descriptor of our own, at an offset of our own, so the handler may
  // close its descriptor or seek it as soon as this returns.
  file_ = start < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file_ < 0) {
    SetCork(false);
    return CopyFileBody(fd, size);  // a descriptor that cannot be seeked, or none to spare
  }
  file_offset_ = static_cast<uint64_t>(start);
  file_left_ = size;
  ::lseek(fd, static_cast<off_t>(start + size), SEEK_SET);  // as if read to where the body ends
  // The first sendfile(2) tells a file it cannot read, which is then copied instead.
  off_t offset = static_cast<off_t>(file_offset_);
  const ssize_t n = base::RetryOnEintr(
      [&] { return ::sendfile(socket_, file_, &offset, std::min<uint64_t>(size, kSendfileMax)); });
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    ::close(file_);
    file_ = -1;
    file_left_ = 0;
    SetCork(false);
    ::lseek(fd, start, SEEK_SET);
    return CopyFileBody(fd, size);
  }
  if (n > 0) {
    file_offset_ += static_cast<uint64_t>(n);
    file_left_ -= static_cast<uint64_t>(n);
    accepted_ += static_cast<uint64_t>(n);
  } else if (n == 0) {
    truncated_ = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    broken_ = true;
  }
  if (truncated_ || broken_ || file_left_ == 0) return SettleFile() && !truncated_;
  // The rest goes out as the client takes it: now while the handler writes on, else from the
  // poller once the handler is done. A file already shorter than asked is sent now, so the
  // handler learns that it fell short.
  struct stat status;
  if (::fstat(file_, &status) != 0 || static_cast<uint64_t>(status.st_size) < start + size) {
    return SettleFile();
  }
  return true;
}

bool Response::ContinueFile(bool wait) {
  while (file_left_ > 0 && !broken_ && !truncated_) {
    off_t offset = static_cast<off_t>(file_offset_);
    const ssize_t n = base::RetryOnEintr([&] {
      return ::sendfile(socket_, file_, &offset, std::min<uint64_t>(file_left_, kSendfileMax));
    });
    if (n > 0) {
      file_offset_ += static_cast<uint64_t>(n);
      file_left_ -= static_cast<uint64_t>(n);
      accepted_ += static_cast<uint64_t>(n);
    } else if (n == 0) {
      truncated_ = true;  // the file is shorter than announced
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
    } else if (!wait) {
      return false;
    } else if (!WaitWritable()) {
      broken_ = true;
    }
  }
  if (file_ >= 0) {
    ::close(file_);
    file_ = -1;
    file_left_ = 0;
    SetCork(false);
  }
  return !broken_ && !truncated_;
}

bool Response::SettleFile() {
  if (file_ < 0) return true;
  return ContinueFile(/*wait=*/true);
}

void Response::SetCork(bool on) {
  if (corked_ == on) return;
  corked_ = on;
  const int value = on ? 1 : 0;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool Response::WaitWritable() {
  pollfd writable{socket_, POLLOUT, 0};
  const int n = base::RetryOnEintr([&] { return ::poll(&writable, 1, -1); });
  return n > 0 && (writable.revents & POLLOUT) != 0 && (writable.revents & POLLERR) == 0;
}

bool Response::SendUnsent(bool wait) {
  while (!unsent_.empty()) {
    const ssize_t n = base::RetryOnEintr([&] {
      return ::send(socket_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n > 0) {
      unsent_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return false;
      if (!WaitWritable()) broken_ = true;
    } else {
      broken_ = true;
    }
    if (broken_) {
      std::string().swap(unsent_);
      return false;
    }
  }
  if (unsent_.capacity() > kBufferSize) std::string().swap(unsent_);
  return true;
}

bool Response::Send(iovec* pieces, size_t count, bool more, bool may_keep) {
  if (broken_) return false;
  const bool wait = may_wait_ && !may_keep;
  if (!unsent_.empty() && !SendUnsent(wait)) {
    if (broken_) return false;
    for (size_t i = 0; i < count; i++) {
      unsent_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    }
    return true;
  }
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (count > 0) {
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
      if (wait) {
        if (WaitWritable()) continue;
      } else {
        for (size_t i = 0; i < count; i++) {
          unsent_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        }
        return true;
      }
    }
    if (sent < 0) {
      broken_ = true;
      return false;
    }
    // Step over what went out: whole pieces, then part of the next one.
    size_t left = static_cast<size_t>(sent);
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
  return true;
}

bool Response::CopyFileBody(int fd, uint64_t size) {
  uint64_t left = size;
  while (left > 0) {
    const size_t room = kBufferSize - buffered_;
    if (room == 0) {
      if (!Flush({}, false, false)) return false;
      continue;
    }
    const ssize_t n = base::RetryOnEintr(
        [&] { return ::read(fd, Buffer() + buffered_, std::min<uint64_t>(room, left)); });
    if (n > 0) {
      buffered_ += static_cast<size_t>(n);
      accepted_ += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    } else {
      truncated_ = true;  // the end of the file came early, or reading failed
      return false;
    }
  }
  return true;
}

void Response::StartStreaming() {
  framing_ = declared_ ? Framing::kLength : http10_ ? Framing::kUntilClose : Framing::kChunked;
  if (framing_ == Framing::kUntilClose) closing_ = true;
  FormatHead(declared_, framing_ == Framing::kChunked, true);
}

bool Response::Flush(std::string_view extra, bool more, bool last) {
  if (broken_) return false;
  iovec pieces[6];
  size_t count = 0;
  if (!head_sent_) {
    StartStreaming();
    pieces[count++] = Piece(head_);
  }
  const bool chunked = framing_ == Framing::kChunked;
  const size_t body = buffered_ + extra.size();
  char size_line[24];
  if (chunked && body > 0) {
    char* end = std::to_chars(size_line, size_line + 20, body, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    pieces[count++] = Piece({size_line, static_cast<size_t>(end - size_line)});
  }
  pieces[count++] = Piece({buffer_.get(), buffered_});
  pieces[count++] = Piece(extra);
  if (chunked && body > 0) pieces[count++] = Piece("\r\n");
  if (chunked && last) pieces[count++] = Piece("0\r\n\r\n");
  head_sent_ = true;
  buffered_ = 0;
  // The write that completes a declared body need not wait: the poller sends what is left.
  const bool completes = declared_ && accepted_ == *declared_ && extra.size() <= kKeptLastWrite;
  if (!Send(pieces, count, more, completes)) broken_ = true;
  return !broken_;
}

bool Response::WillKeepAlive() const { return client_keep_alive_ && !handler_close_ && !closing_; }

void Response::FormatHead(std::optional<uint64_t> length, bool chunked, bool has_body) {
  head_.clear();
  AppendStatusLine(head_, status_);
  for (size_t i = 0; i < header_count_; i++) {
    const auto& [name, value] = headers_[i];
    // The server alone frames the body and manages the connection.
    if (!IsTokenName(name) || boost::beast::iequals(name, "Content-Length") ||
        boost::beast::iequals(name, "Transfer-Encoding") ||
        boost::beast::iequals(name, "Connection")) {
      continue;
    }
    head_ += name;
    head_ += ": ";
    AppendValue(head_, value);
    head_ += "\r\n";
  }
  if (!has_date_) head_ += DateLine();
  if (has_body && !has_type_) {
    head_ += "Content-Type: ";
    head_ += kDefaultType;
    head_ += "\r\n";
  }
  if (length) {
    head_ += "Content-Length: ";
    AppendNumber(head_, *length);
    head_ += "\r\n";
  }
  if (chunked) head_ += "Transfer-Encoding: chunked\r\n";
  if (http10_) {
    if (WillKeepAlive()) head_ += "Connection: keep-alive\r\n";
  } else if (!WillKeepAlive()) {
    head_ += "Connection: close\r\n";
  }
  head_ += "\r\n";
}

void Response::Stream(std::function<bool(ResponseWriter&)> produce) {
  producer_ = std::move(produce);
}

std::shared_ptr<DeferredResponse> Response::Defer(std::function<void()> client_gone) {
  if (deferrer_ == nullptr) return ResponseWriter::Defer(std::move(client_gone));
  return deferrer_->Defer(std::move(client_gone));
}

Response::Progress Response::Advance() {
  may_wait_ = false;
  for (;;) {
    if (broken_) return Progress::kDone;
    if (!unsent_.empty() && !SendUnsent(false)) {
      if (broken_) return Progress::kDone;
      return Progress::kBlocked;
    }
    if (file_ >= 0) {
      if (!ContinueFile(false) && !broken_ && !truncated_) return Progress::kBlocked;
      continue;
    }
    if (producer_) {
      // One piece at a time, each sent before the next is made.
      if (!producer_(*this)) producer_ = nullptr;
      continue;
    }
    if (finished_) return Progress::kDone;
    finished_ = true;
    Finish();
  }
}

void Response::Abandon() {
  broken_ = true;
  producer_ = nullptr;
  std::string().swap(unsent_);
  if (file_ >= 0) {
    ::close(file_);
    file_ = -1;
    file_left_ = 0;
  }
}

void Response::AnswerNothingWritten() {
  if (PeerGone()) {
    Abandon();
    return;
  }
  base::Log("http: handler wrote no response to " + base::EscapeControls(request_->method) + " " +
            base::EscapeControls(request_->target));
  header_count_ = 0;
  WriteHeader(500);
}

void Response::Finish() {
  if (!sealed_ && header_count_ == 0) AnswerNothingWritten();
  if (!sealed_) WriteHeader(200);
  if (broken_) return;
  // A body that broke off ends without its last chunk, so the client cannot take it as whole.
  if (truncated_) closing_ = true;
  if (!head_sent_) {
    FinishUnsent();
  } else if (!head_method_ && (buffered_ > 0 || (framing_ == Framing::kChunked && !truncated_))) {
    Flush({}, false, !truncated_);
  }
  if (!head_method_ && body_allowed_ && declared_ && accepted_ < *declared_) closing_ = true;
}

void Response::FinishUnsent() {
  // No body, or a declared length, or an HTTP/1.0 body that fits the buffer: the head carries
  // the exact length and leaves together with the body.
  const bool exact =
      declared_ || !body_allowed_ || accepted_ == 0 || (http10_ && accepted_ <= kBufferSize);
  if (exact && !truncated_) {
    std::optional<uint64_t> length = declared_;
    if (!length && body_allowed_) length = accepted_;
    if (declared_ && body_allowed_ && !head_method_ && accepted_ < *declared_) closing_ = true;
    FormatHead(length, false, accepted_ > 0);
    iovec pieces[2] = {Piece(head_), Piece({buffer_.get(), buffered_})};
    head_sent_ = true;
    buffered_ = 0;
    if (!Send(pieces, 2, false)) broken_ = true;
  } else if (head_method_) {
    // The headers a GET would get for this body, without it.
    StartStreaming();
    head_sent_ = true;
    iovec piece = Piece(head_);
    if (!Send(&piece, 1, false)) broken_ = true;
  } else {
    // Framed as a stream, which a body that broke off leaves unfinished.
    Flush({}, false, !truncated_);
  }
}

bool Response::PeerGone() {
  if (broken_) return true;
  // A reset or a failed connection; a client that only closed its sending side still reads.
  pollfd state{socket_, 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace http
