// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>

#include "base/eintr.h"
#include "base/file.h"
#include "base/log.h"
#include "http/head.h"
#include "http/socket.h"
#include "http/spares.h"

namespace http {
namespace {

iovec Piece(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// A body write this size or smaller that ends a body of declared length is kept when the socket
// is full rather than waited for: the handler is done with it, and the poller sends the rest.
constexpr size_t kKeptLastWrite = 256 * 1024;

// What a body's source may come to hold before the server counts it while the handler runs.
constexpr uint64_t kCountedAtOnce = 64 * 1024;

// Body buffers and responses that ended, kept by each thread for the next ones: a connection
// gives its buffer back whenever it waits between requests.
using SpareBuffers = Spares<std::unique_ptr<char[]>, 4>;
using SpareResponses = Spares<std::unique_ptr<Response>, 4>;

std::unique_ptr<char[]> TakeBuffer() {
  std::unique_ptr<char[]> buffer;
  if (!SpareBuffers::Take(buffer)) buffer.reset(new char[Response::kBufferSize]);
  return buffer;
}

}  // namespace

std::unique_ptr<Response> Response::Take(int socket, Deferrer* deferrer) {
  std::unique_ptr<Response> response;
  if (!SpareResponses::Take(response)) response = std::make_unique<Response>();
  response->socket_ = socket;
  response->deferrer_ = deferrer;
  response->outbox_.Attach(socket);
  return response;
}

void Response::Give(std::unique_ptr<Response> response) {
  if (!response) return;
  response->Abandon();
  response->socket_ = -1;
  response->deferrer_ = nullptr;
  SpareResponses::Give(std::move(response));
}

Response::Response() : buffer_(TakeBuffer()) {}

void Response::Park() {
  if (buffered_ > 0 || !buffer_) return;
  SpareBuffers::Give(std::move(buffer_));
  buffer_.reset();
}

char* Response::Buffer() {
  if (!buffer_) buffer_ = TakeBuffer();
  return buffer_.get();
}

Response::~Response() { Abandon(); }

void Response::Begin(const Request& request, int version, bool keep_alive) {
  request_ = &request;
  may_wait_ = true;
  stage_ = Stage::kHeaders;
  outbox_.Clear();
  producer_ = nullptr;
  held_ = 0;
  head_method_ = request.method == "HEAD";
  http10_ = version < 11;
  client_keep_alive_ = keep_alive;
  status_ = 0;
  header_count_ = 0;
  body_allowed_ = true;
  declared_.reset();
  has_type_ = has_date_ = handler_close_ = false;
  accepted_ = 0;
  framing_ = Framing::kLength;
  closing_ = broken_ = truncated_ = false;
  buffered_ = 0;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (sealed()) return;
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
  if (sealed()) return;
  status_ = status >= 100 && status <= 999 ? status : 500;
  Seal();
}

void Response::Seal() {
  stage_ = Stage::kSealed;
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
  if (!sealed()) WriteHeader(200);
  if (!Settle() || !Accepts(bytes.size())) return false;
  accepted_ += bytes.size();
  if (head_method_ || bytes.empty()) return true;
  if (bytes.size() <= kBufferSize - buffered_) {
    std::memcpy(Buffer() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return true;
  }
  return Flush(bytes, false, false);
}

bool Response::WriteShared(const SharedBytes& bytes) {
  if (!sealed()) WriteHeader(200);
  const std::string_view view = bytes.view;
  const bool completes =
      declared_ && accepted_ <= *declared_ && view.size() == *declared_ - accepted_;
  if (!completes || head_method_ || view.empty()) return Write(view);
  if (!Settle() || !Accepts(view.size())) return false;
  accepted_ += view.size();
  return Flush(view, false, false, &bytes);
}

bool Response::WriteFile(int fd, uint64_t size) {
  if (!sealed()) WriteHeader(200);
  if (!Settle() || !Accepts(size)) return false;
  if (head_method_ || size == 0) {
    accepted_ += size;
    return true;
  }
  return declared_ ? SendFileBody(fd, size) : CopyFileBody(fd, size);
}

bool Response::SendFileBody(int fd, uint64_t size) {
  // Corked from the head to the end of the file, as nginx's tcp_nopush does: curl reads such a
  // stream a few percent faster on loopback. The cork comes off when the file is done or broke.
  outbox_.Cork(true);
  if (!Flush({}, true, false)) {
    outbox_.Cork(false);
    return false;
  }
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  // The file goes on from a descriptor of our own, at an offset of our own, so the handler may
  // close its descriptor or seek it as soon as this returns.
  base::File own(start < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) {
    outbox_.Cork(false);
    return CopyFileBody(fd, size);  // a descriptor that cannot be seeked, or none to spare
  }
  const uint64_t offset = static_cast<uint64_t>(start);
  ::lseek(fd, static_cast<off_t>(offset + size), SEEK_SET);  // as if read to where the body ends
  const Outbox::Sent sent = outbox_.SendFile(own, offset, size, /*wait=*/false);
  if (sent == Outbox::Sent::kNoSendfile) {
    ::lseek(fd, start, SEEK_SET);
    return CopyFileBody(fd, size);
  }
  // Counted whole; a file that falls short marks the body truncated.
  accepted_ += size;
  Note(sent);
  if (broken_ || truncated_) return false;
  if (sent == Outbox::Sent::kDone) return true;
  // The rest goes out as the client takes it: now while the handler writes on, else from the
  // poller once the handler is done. A file already shorter than asked is sent now, so the
  // handler learns that it fell short.
  struct stat status;
  if (::fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_size) < offset + size) {
    return Settle();
  }
  return true;
}

bool Response::Settle() {
  if (may_wait_ && !outbox_.empty()) Note(outbox_.Flush(/*wait=*/true));
  return !broken_ && !truncated_;
}

Outbox::Sent Response::Note(Outbox::Sent sent) {
  if (sent == Outbox::Sent::kBroken) broken_ = true;
  if (sent == Outbox::Sent::kTruncated) truncated_ = true;
  return sent;
}

bool Response::Send(iovec* pieces, size_t count, bool more, bool may_keep,
                    const SharedBytes* shared) {
  if (broken_) return false;
  Note(outbox_.Send(pieces, count, more, may_wait_ && !may_keep, shared));
  return !broken_ && !truncated_;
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

bool Response::Flush(std::string_view extra, bool more, bool last, const SharedBytes* shared) {
  if (broken_) return false;
  iovec pieces[6];
  size_t count = 0;
  if (stage_ < Stage::kHeadSent) {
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
  stage_ = Stage::kHeadSent;
  buffered_ = 0;
  // The write that completes a declared body need not wait: the poller sends what is left.
  const bool completes =
      declared_ && accepted_ == *declared_ && (extra.size() <= kKeptLastWrite || shared != nullptr);
  if (!Send(pieces, count, more, completes, shared)) broken_ = true;
  return !broken_;
}

bool Response::WillKeepAlive() const { return client_keep_alive_ && !handler_close_ && !closing_; }

void Response::FormatHead(std::optional<uint64_t> length, bool chunked, bool has_body) {
  http::FormatHead(head_, status_, headers_, header_count_,
                   {.length = length,
                    .chunked = chunked,
                    .has_body = has_body,
                    .has_type = has_type_,
                    .has_date = has_date_,
                    .http10 = http10_,
                    .keep_alive = WillKeepAlive()});
}

void Response::Stream(std::function<bool(ResponseWriter&)> produce) {
  producer_ = std::move(produce);
}

void Response::Hold(uint64_t bytes) {
  // Large growth is counted at once, so that others make room while a large page is built; the
  // rest when the connection next waits.
  const bool large = bytes >= held_ + kCountedAtOnce;
  held_ = bytes;
  if (large && deferrer_ != nullptr) deferrer_->Recount();
}

Completion Response::Defer(std::function<void()> client_gone) {
  if (deferrer_ == nullptr) return ResponseWriter::Defer(std::move(client_gone));
  return deferrer_->Defer(std::move(client_gone));
}

void Response::Apply(Answer answer) {
  may_wait_ = false;
  for (const auto& [name, value] : answer.headers) SetHeader(name, value);
  if (answer.status != 0) WriteHeader(answer.status);
  if (!answer.body.view.empty()) WriteShared(answer.body);
  if (answer.stream) Stream(std::move(answer.stream));
}

Response::Progress Response::Advance() {
  may_wait_ = false;
  for (;;) {
    if (broken_) return Progress::kDone;
    if (!outbox_.empty()) {
      if (Note(outbox_.Flush(/*wait=*/false)) == Outbox::Sent::kBlocked) return Progress::kBlocked;
      continue;
    }
    if (producer_) {
      // One piece at a time, each sent before the next is made.
      if (!producer_(*this)) {
        producer_ = nullptr;
        held_ = 0;
      }
      continue;
    }
    if (stage_ == Stage::kEnded) return Progress::kDone;
    Finish();
    stage_ = Stage::kEnded;
  }
}

void Response::Abandon() {
  broken_ = true;
  producer_ = nullptr;
  held_ = 0;
  outbox_.Clear();
}

void Response::AnswerNothingWritten() {
  if (PeerGone()) {
    Abandon();
    return;
  }
  base::Log("http: handler wrote no response to " + base::ForLog(request_->method) + " " +
            base::ForLog(request_->target));
  header_count_ = 0;
  WriteHeader(500);
}

void Response::Finish() {
  if (!sealed() && header_count_ == 0) AnswerNothingWritten();
  if (!sealed()) WriteHeader(200);
  if (broken_) return;
  // A body that broke off ends without its last chunk, so the client cannot take it as whole.
  if (truncated_) closing_ = true;
  if (stage_ < Stage::kHeadSent) {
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
    stage_ = Stage::kHeadSent;
    buffered_ = 0;
    if (!Send(pieces, 2, false)) broken_ = true;
  } else if (head_method_) {
    // The headers a GET would get for this body, without it.
    StartStreaming();
    stage_ = Stage::kHeadSent;
    iovec piece = Piece(head_);
    if (!Send(&piece, 1, false)) broken_ = true;
  } else {
    // Framed as a stream, which a body that broke off leaves unfinished.
    Flush({}, false, !truncated_);
  }
}

bool Response::PeerGone() { return broken_ || http::PeerGone(socket_); }

}  // namespace http
