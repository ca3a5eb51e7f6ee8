// SPDX-License-Identifier: GPL-3.0-or-later
// A response's head as it goes out: the status line, the handler's headers except those the
// server sets itself, then the Date, the default type, the framing and the connection's fate;
// and the few header values the server reads. Plain functions; nothing to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What the server adds to the handler's headers.
struct HeadFraming {
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // Transfer-Encoding: chunked
  bool has_body = false;           // a Content-Type is added when the handler set none
  bool has_type = false;           // the handler set a Content-Type
  bool has_date = false;           // the handler set a Date
  bool http10 = false;             // the client spoke HTTP/1.0
  bool keep_alive = false;         // the connection stays open after this response
};

// Replaces `out` with the head of a response of `status` with the first `count` of `headers`.
void FormatHead(std::string& out, int status,
                const std::vector<std::pair<std::string, std::string>>& headers, size_t count,
                const HeadFraming& framing);

// A Content-Length value, when it is a valid one.
std::optional<uint64_t> ParseLength(std::string_view text);

// Whether `word` occurs in `text`, without regard to case ("close" in a Connection header).
bool ContainsIgnoringCase(std::string_view text, std::string_view word);

}  // namespace http
