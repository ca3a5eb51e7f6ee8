// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/target.h"

namespace http {
namespace {

// Splits a request target into a decoded path and a raw query. ParseTarget settles "*" first,
// strips scheme and authority from a target without a leading slash, and cuts at the first
// question mark. Decoding comes last, so an escaped "%3F" stays in the path instead of starting a
// query.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The part of an absolute-form target after "scheme://authority", or nothing when `target` is
// not in that form. Its path may be empty ("http://host" or "http://host?q").
bool StripSchemeAndAuthority(std::string_view& target) {
  if (target.empty() || !IsAlpha(target[0])) return false;
  size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    i++;
  }
  // i never exceeds the size, so substr cannot throw; "host:443" stops at the colon and fails
  // here.
  if (target.substr(i, 3) != "://") return false;
  const size_t end = target.find_first_of("/?", i + 3);
  target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  return true;
}

}  // namespace

bool AppendPercentDecoded(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t percent = text.find('%'); percent != std::string_view::npos;
       percent = text.find('%', start)) {
    out.append(text.substr(start, percent - start));
    // Both digits must exist: in "a%4", 1 + 2 reaches the size 3. The "a" is already in out by
    // then.
    if (percent + 2 >= text.size()) return false;
    const int high = HexValue(text[percent + 1]);
    const int low = HexValue(text[percent + 2]);
    if (high < 0 || low < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out += static_cast<char>(high * 16 + low);
    start = percent + 3;
  }
  out.append(text.substr(start));
  return true;
}

bool ParseTarget(std::string_view method, std::string_view target, std::string& path,
                 std::string& query) {
  path.clear();
  query.clear();
  if (target == "*") {
    path = "*";
    return true;
  }
  if (target.empty() || target[0] != '/') {
    if (!StripSchemeAndAuthority(target)) {
      // The authority form names only where to tunnel to.
      return method == "CONNECT";
    }
  }
  const size_t question = target.find('?');
  if (question != std::string_view::npos) {
    query.assign(target.substr(question + 1));
    target = target.substr(0, question);
  }
  return AppendPercentDecoded(path, target);
}

}  // namespace http
