// SPDX-License-Identifier: GPL-3.0-or-later
// Objects that a connection was done with, kept by the thread for its next requests: a keep-alive
// client's next request costs no allocation, and a connection that waits between requests keeps
// none of them. One short list per kind of object and thread; nothing is shared between threads.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace http {

template <typename T, size_t kKept>
class Spares {
 public:
  // Moves a kept object into `into`; false, leaving it alone, when there is none.
  static bool Take(T& into) {
    std::vector<T>& kept = List();
    if (kept.empty()) return false;
    into = std::move(kept.back());
    kept.pop_back();
    return true;
  }

  // Keeps `object` unless the thread holds enough already; false when it was not kept.
  static bool Give(T&& object) {
    std::vector<T>& kept = List();
    if (kept.size() >= kKept) return false;
    kept.push_back(std::move(object));
    return true;
  }

 private:
  static std::vector<T>& List() {
    thread_local std::vector<T> kept = [] {
      std::vector<T> list;
      list.reserve(kKept);
      return list;
    }();
    return kept;
  }
};

}  // namespace http
