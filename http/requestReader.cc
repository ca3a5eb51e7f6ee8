// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/requestReader.h"

#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/beast.h"
#include "http/socket.h"
#include "http/target.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kReadSize = 4096;  // a typical request header fits; larger ones grow the buffer
constexpr size_t kKeptCapacity = 64 * 1024;  // a larger buffer shrinks again after its request
constexpr size_t kSpareHeaders = 64;         // header strings kept for the next request, at most
constexpr size_t kSpareCapacity = 4096;      // and only values no larger than this
// The most of an unfinished header a connection takes along when it is parked; a longer one keeps
// its thread until it is complete.
constexpr size_t kParkLimit = 4096;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Lets go of the memory a huge earlier request left in `text`.
void Release(std::string& text) {
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

// Beast's parser with callbacks that fill our Request directly and drop every body byte.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  using Header = std::pair<std::string, std::string>;

  // The strings of earlier requests' headers wait in `spare`, so their buffers are used again.
  RequestParser(Request& request, std::vector<Header>& spare) : request_(request), spare_(spare) {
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
    }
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
};

}  // namespace

void RequestReader::Attach(int socket, std::string& pending) {
  socket_ = socket;
  buffer_.clear();
  if (pending.empty()) return;
  const auto space = buffer_.prepare(pending.size());
  std::memcpy(space.data(), pending.data(), pending.size());
  buffer_.commit(pending.size());
  std::string().swap(pending);
}

void RequestReader::Detach(std::string& pending) {
  const auto bytes = buffer_.data();
  pending.assign(static_cast<const char*>(bytes.data()), bytes.size());
  pending.shrink_to_fit();
  buffer_.clear();
}

RequestReader::Outcome RequestReader::Read(Request& request) {
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() < kReadSize) buffer_.shrink_to_fit();
  for (std::string* text : {&request.method, &request.target, &request.path, &request.query}) {
    Release(*text);
  }
  RequestParser parser(request, spare_headers_);
  bool continue_sent = false;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::header_limit) return Outcome::kHeaderTooLarge;
      if (ec && ec != bhttp::error::need_more) return Outcome::kMalformed;
      if (parser.is_done()) break;
      if (used > 0 && buffer_.size() > 0) continue;
    }
    // A client that waits for leave to send its body gets it before the body is read.
    if (parser.is_header_done() && parser.expects_continue() && !continue_sent &&
        parser.version() >= 11) {
      if (!SendAll(socket_, kContinue)) return Outcome::kEnd;
      continue_sent = true;
    }
    // Until a header is under way and long, a pause in the bytes parks the connection.
    const bool may_park = !parser.is_header_done() && buffer_.size() < kParkLimit;
    switch (Fill(!may_park)) {
      case Filled::kMore:
        break;
      case Filled::kEnd:
        return Outcome::kEnd;
      case Filled::kNothingYet:
        return Outcome::kIdle;
    }
  }
  version_ = parser.version();
  keep_alive_ = parser.keep_alive();
  return Outcome::kRequest;
}

RequestReader::Filled RequestReader::Fill(bool wait) {
  const auto space = buffer_.prepare(kReadSize);
  char* data = static_cast<char*>(space.data());
  const ssize_t n = wait ? ReceiveSome(socket_, data, space.size())
                         : ReceiveAvailable(socket_, data, space.size());
  if (n == kNothingAvailable) return Filled::kNothingYet;
  if (n <= 0) return Filled::kEnd;
  buffer_.commit(static_cast<size_t>(n));
  return Filled::kMore;
}

}  // namespace http
