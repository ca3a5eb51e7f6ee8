// SPDX-License-Identifier: GPL-3.0-or-later
// The request router and the process-wide one that ListenAndServe uses. A ServeMux is filled
// before serving and only read afterwards, so any number of threads may route through it at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

// Routes requests by path pattern. A pattern ending in "/" matches every path below it, the
// longest pattern wins. For every method but CONNECT a path that is not clean (repeated "/", "."
// or ".." elements; a trailing "/" is kept) is answered 301 with the cleaned path as Location.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(ResponseWriter& response, const Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The process-wide router that ListenAndServe uses.
ServeMux& DefaultServeMux();

}  // namespace http
