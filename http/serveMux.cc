// SPDX-License-Identifier: GPL-3.0-or-later
// Request routing: paths that are not clean are redirected to their clean form, every other
// request goes to the handler of the longest matching pattern.
#include "http/serveMux.h"

#include <string>
#include <string_view>

#include "base/html.h"
#include "base/paths.h"

namespace http {
namespace {

// True when cleaning would leave the path as it is: it begins with "/", and no element is empty
// (but the one after a trailing "/"), "." or "..".
bool IsClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (element.empty()) return false;
    start = slash + 1;
  }
}

// The path with a leading "/", cleaned lexically, keeping a trailing "/".
std::string CleanPath(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.empty() || path[0] != '/') rooted += '/';
  rooted += path;
  std::string clean = base::Clean(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool MustEscapeInPath(unsigned char c) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// The path as it may stand in a URL: bytes that may not appear in a path percent-encoded.
void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (MustEscapeInPath(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void RedirectPermanently(ResponseWriter& response, const Request& request,
                         std::string_view clean_path) {
  std::string location;
  AppendEscapedPath(location, clean_path);
  if (!request.query.empty()) {
    location += '?';
    location += request.query;
  }
  response.SetHeader("Location", location);
  const bool with_body = request.method == "GET" || request.method == "HEAD";
  if (with_body) response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.WriteHeader(301);
  if (with_body) {
    std::string body = "<a href=\"";
    base::AppendEscapedHtml(body, location);
    body += "\">Moved Permanently</a>.\n\n";
    response.Write(body);
  }
}

void NotFound(ResponseWriter& response) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.WriteHeader(404);
  response.Write("404 page not found\n");
}

}  // namespace

void ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return;  // would match no request path
  for (auto& [existing, existing_handler] : routes_) {
    if (existing == pattern) {
      existing_handler = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

void ServeMux::Serve(ResponseWriter& response, const Request& request) const {
  // A CONNECT target is no path to clean.
  if (request.method != "CONNECT" && !IsClean(request.path)) {
    const std::string clean = CleanPath(request.path);
    if (clean != request.path) {
      RedirectPermanently(response, request, clean);
      return;
    }
  }
  const Handler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [pattern, handler] : routes_) {
    const bool matches =
        pattern.back() == '/' ? request.path.starts_with(pattern) : request.path == pattern;
    if (matches && (best == nullptr || pattern.size() > best_length)) {
      best = &handler;
      best_length = pattern.size();
    }
  }
  if (best == nullptr || !*best) {
    NotFound(response);
    return;
  }
  (*best)(response, request);
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

}  // namespace http
