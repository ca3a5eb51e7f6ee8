// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace base {

// Rewrites paths purely as text, with Clean as the common step: Join, JoinPrefix and Abs all pass
// their results through it. Ext and Base skip it and return views, into the caller's text or a
// literal, so the text must outlive them.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t floor = 0;  // out is never shortened below this by "..": the root or earlier ".." runs
  if (rooted) {
    out += '/';
    r = floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Taking a final "." here also guarantees that path[r + 1] exists in the next test.
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        out.pop_back();
        while (out.size() > floor && out.back() != '/') out.pop_back();
        if (out.size() > floor) out.pop_back();  // the "/" before the removed element
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Protects the ".." just written from a later one: "../../a/.." drops only "a" and gives
        // "../..".
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return Clean(joined);
}

std::string JoinPrefix(std::string_view directory) {
  if (directory.empty()) return "";
  // A plain element appended to a path never changes how the elements before it clean.
  std::string prefix = Clean(directory);
  // Join(".", "a") is "a", so the prefix must be empty rather than "./".
  if (prefix == ".") return "";
  if (prefix != "/") prefix += '/';
  return prefix;
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  // With a null buffer getcwd allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(SystemError("getwd", errno));
  return Join(cwd.get(), path);
}

std::string_view Ext(std::string_view path) {
  // Stops at the last "/", so "a.b/c" has no suffix, while ".profile" is returned whole.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return "/";
  return path;
}

}  // namespace base
