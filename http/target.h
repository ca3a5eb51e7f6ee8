// SPDX-License-Identifier: GPL-3.0-or-later
// The request target taken apart: the path, percent-decoded and without the query, and the raw
// query. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Fills `path` and `query` from the target of a request with `method`. Origin-form targets
// ("/p?q") and absolute-form ones ("http://host/p?q", which use their path) are read; a CONNECT
// target in authority form ("host:443") has an empty path, and "*" is the path "*". False for any
// other form and for a "%" that is not followed by two hexadecimal digits.
bool ParseTarget(std::string_view method, std::string_view target, std::string& path,
                 std::string& query);

// Appends `text` with every "%XX" replaced by its byte; false at a malformed escape.
bool AppendPercentDecoded(std::string& out, std::string_view text);

}  // namespace http
