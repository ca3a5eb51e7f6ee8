// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/head.h"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/beast.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kDefaultType = "text/plain; charset=utf-8";

// A header name must be a token; anything else could not be parsed by the client.
bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the string's terminator, so a NUL byte would pass as a token character
    // without the second test.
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
  // A CR LF inside the value becomes two spaces: "a\r\nb" goes out as "a  b", still one header
  // line.
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void AppendNumber(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion always fits and its error code needs no
  // check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  const bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  // A code Beast has no name for still gets a reason text: 299 gives "HTTP/1.1 299 status code
  // 299".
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
  // The cache is per thread, so it needs no lock. The returned view points into it and holds only
  // until this thread formats another second, so callers copy it at once.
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
    // A failed or truncated format leaves length 0, which drops the Date line whole instead of
    // sending a piece without its CR LF.
    length = n > 0 && static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : 0;
    formatted = now;
  }
  return {line, length};
}

}  // namespace

// Rebuilds `out` from nothing, so a reused string keeps no earlier head. Only the first `count`
// headers are read, and `count` must not exceed the vector's size. The flags in `framing` are
// taken as given, not checked against the headers: has_date set without a Date header sends none.
void FormatHead(std::string& out, int status,
                const std::vector<std::pair<std::string, std::string>>& headers, size_t count,
                const HeadFraming& framing) {
  out.clear();
  AppendStatusLine(out, status);
  for (size_t i = 0; i < count; i++) {
    const auto& [name, value] = headers[i];
    // The server alone frames the body and manages the connection.
    if (!IsTokenName(name) || boost::beast::iequals(name, "Content-Length") ||
        boost::beast::iequals(name, "Transfer-Encoding") ||
        boost::beast::iequals(name, "Connection")) {
      continue;
    }
    out += name;
    out += ": ";
    AppendValue(out, value);
    out += "\r\n";
  }
  if (!framing.has_date) out += DateLine();
  if (framing.has_body && !framing.has_type) {
    out += "Content-Type: ";
    out += kDefaultType;
    out += "\r\n";
  }
  // Tests whether a length is present, not its value: a length of 0 still sends "Content-Length:
  // 0".
  if (framing.length) {
    out += "Content-Length: ";
    AppendNumber(out, *framing.length);
    out += "\r\n";
  }
  if (framing.chunked) out += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so only the departure from each default is
  // written.
  if (framing.http10) {
    if (framing.keep_alive) out += "Connection: keep-alive\r\n";
  } else if (!framing.keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
}

// Accepts decimal digits alone, with blanks around them: " 42 " gives 42, while "", "+5" and "-1"
// give nothing.
std::optional<uint64_t> ParseLength(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so "12x" is caught by the end check; a number beyond 64
  // bits is caught by the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Matches anywhere in the text, not whole list items: "close" is found in "enclosed".
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  // Adding on the left avoids an unsigned wrap when `word` is longer than `text`; the loop then
  // never runs.
  for (size_t i = 0; i + word.size() <= text.size(); i++) {
    if (boost::beast::iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace http
