// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/requestReader.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/beast.h"
#include "http/socket.h"
#include "http/spares.h"
#include "http/target.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kReadSize = 4096;  // a typical request header fits; larger ones grow the buffer
constexpr size_t kBodyReadSize = 16384;      // a body is thrown away as it arrives, in larger reads
constexpr size_t kKeptCapacity = 64 * 1024;  // a larger buffer shrinks again after its request
constexpr size_t kSpareHeaders = 64;         // header strings kept for the next request, at most
constexpr size_t kSpareCapacity = 4096;      // and only values no larger than this

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Lets go of the memory a huge earlier request left in `text`.
void Release(std::string& text) {
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

// What a request's transfer codings say about reading its body.
enum class Coding {
  kKnown,          // none, or chunked alone
  kNotFinal,       // chunked is not the last coding: the body's end cannot be found
  kNotImplemented  // another coding, which this server cannot take off
};

}  // namespace

// Beast's parser with callbacks that fill our Request directly and drop every body byte.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  using Header = std::pair<std::string, std::string>;

  // The strings of earlier requests' headers wait in `spare`, so their buffers are used again.
  Parser(Request& request, std::vector<Header>& spare) : request_(request), spare_(spare) {
    for (Header& header : request_.headers) {
      if (spare_.size() < kSpareHeaders && header.first.capacity() <= kSpareCapacity &&
          header.second.capacity() <= kSpareCapacity) {
        spare_.push_back(std::move(header));
      }
    }
    request_.headers.clear();
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // bodies are dropped as they arrive, so any length is fine
    eager(true);
  }

  int version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }
  Coding coding() const { return coding_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method.assign(View(method));
    request_.target.assign(View(target));
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }

  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (field == bhttp::field::expect && beast::iequals(value, "100-continue")) {
      expects_continue_ = true;
    }
    if (field == bhttp::field::transfer_encoding) {
      if (!codings_.empty()) codings_ += ',';
      codings_.append(value.data(), value.size());
    }
    if (spare_.empty()) {
      request_.headers.emplace_back(View(name), View(value));
      return;
    }
    Header& header = request_.headers.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    header.first.assign(View(name));
    header.second.assign(View(value));
  }

  void on_header_impl(beast::error_code& ec) override {
    if (!ParseTarget(request_.method, request_.target, request_.path, request_.query)) {
      ec = bhttp::error::bad_target;
      return;
    }
    // A body in a coding not taken off here would be read as the next request.
    if (codings_.empty()) return;
    beast::string_view last;
    for (const beast::string_view coding : bhttp::token_list(codings_)) {
      if (!beast::iequals(coding, "chunked")) coding_ = Coding::kNotImplemented;
      last = coding;
    }
    if (!beast::iequals(last, "chunked")) coding_ = Coding::kNotFinal;
    if (coding_ != Coding::kKnown) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  Request& request_;
  std::vector<Header>& spare_;
  int version_ = 11;
  bool expects_continue_ = false;
  std::string codings_;  // every Transfer-Encoding value, joined by commas
  Coding coding_ = Coding::kKnown;
};

namespace {

// An empty buffer that a connection of this thread let go of, for the next one that reads.
using SpareBuffer = Spares<HeadBuffer, 1>;

// The strings of a request that a connection of this thread was done with, for the next request
// read on this thread: a keep-alive client's next request costs no allocation, and a connection
// that waits between requests keeps none.
struct RequestStrings {
  Request request;
  std::vector<std::pair<std::string, std::string>> headers;
};
using SpareRequest = Spares<RequestStrings, 1>;

}  // namespace

RequestReader::RequestReader() = default;
RequestReader::~RequestReader() = default;

RequestReader::Outcome RequestReader::Read(int socket) {
  if (!parser_) {
    RequestStrings spare;
    if (std::exchange(rested_, false) && SpareRequest::Take(spare)) {
      request_ = std::move(spare.request);
      spare_headers_ = std::move(spare.headers);
    }
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() < kReadSize) buffer_.shrink_to_fit();
    for (std::string* text :
         {&request_.method, &request_.target, &request_.path, &request_.query}) {
      Release(*text);
    }
    parser_ = std::make_unique<Parser>(request_, spare_headers_);
    continue_sent_ = false;
    granted_ = kFreeHead;
  }
  Parser& parser = *parser_;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::header_limit) return Outcome::kHeaderTooLarge;
      if (ec == bhttp::error::bad_transfer_encoding && parser.coding() == Coding::kNotImplemented) {
        return Outcome::kNotImplemented;
      }
      if (ec && ec != bhttp::error::need_more) return Outcome::kMalformed;
      if (parser.is_done()) break;
      if (used > 0 && buffer_.size() > 0) continue;
    }
    // A client that waits for leave to send its body gets it before the body is read.
    if (parser.is_header_done() && parser.expects_continue() && !continue_sent_ &&
        parser.version() >= 11) {
      continue_sent_ = true;
      return Outcome::kContinue;
    }
    switch (Fill(socket)) {
      case Filled::kMore:
        break;
      case Filled::kEnd:
        return Outcome::kEnd;
      case Filled::kNothingYet:
        return Outcome::kIdle;
      case Filled::kFull:
        return Outcome::kGrow;
    }
  }
  version_ = parser.version();
  keep_alive_ = parser.keep_alive();
  parser_.reset();
  return Outcome::kRequest;
}

void RequestReader::Rest() {
  Trim();
  if (parser_) return;
  SpareRequest::Give({std::move(request_), std::move(spare_headers_)});
  request_ = Request();
  spare_headers_ = {};
  rested_ = true;
}

void RequestReader::Trim() {
  if (buffer_.size() == 0) {
    if (buffer_.capacity() > 0 && buffer_.capacity() <= kKeptCapacity) {
      SpareBuffer::Give(std::move(buffer_));
    }
    if (buffer_.capacity() > 0) buffer_ = HeadBuffer();
  } else if (!parser_ && buffer_.capacity() - buffer_.size() > kReadSize / 4) {
    // Pipelined requests, kept no larger than they are. The room of a head under way stays: it
    // grew by doubling, and giving it back at every pause would copy the head once per piece.
    buffer_.shrink_to_fit();
  }
}

RequestReader::Filled RequestReader::Fill(int socket) {
  if (buffer_.capacity() == 0) SpareBuffer::Take(buffer_);
  const bool in_body = parser_ && parser_->is_header_done();
  // All the room there is, and a larger buffer only when it is nearly full: a full buffer
  // doubles, so a head that arrives in small pieces is copied a bounded number of times.
  const size_t room = buffer_.capacity() - buffer_.size();
  const size_t read_size = in_body ? kBodyReadSize : kReadSize;
  // A head holds no more than the room granted to it, and asks for twice what it holds before it
  // reads on: a head the budget cannot hold is refused before more of it is read.
  size_t limit = SIZE_MAX;
  if (!in_body) {
    if (buffer_.size() >= granted_) {
      wanted_ = std::max(2 * buffer_.size(), buffer_.size() + read_size);
      return Filled::kFull;
    }
    limit = granted_ - buffer_.size();
  }
  const auto space = buffer_.prepare(std::max(room, read_size));
  const ssize_t n =
      ReceiveAvailable(socket, static_cast<char*>(space.data()), std::min(space.size(), limit));
  if (n == kNothingAvailable) return Filled::kNothingYet;
  if (n <= 0) return Filled::kEnd;
  buffer_.commit(static_cast<size_t>(n));
  return Filled::kMore;
}

}  // namespace http
