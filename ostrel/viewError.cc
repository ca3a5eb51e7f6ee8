// SPDX-License-Identifier: GPL-3.0-or-later
// The one way an error response is written: the logged reason, the status, the fixed body.
#include <string>
#include <string_view>

#include "base/log.h"
#include "ostrel/OstrelApp.h"

namespace ostrel {

namespace {

// The fixed body of an error response; other codes have none.
std::string_view ErrorBody(int status) {
  switch (status) {
    case 400:
      return "400 INVALID REQUEST";
    case 404:
      return "404 NOT FOUND";
    case 500:
      return "500 INTERNAL ERROR";
    default:
      return {};
  }
}

// Logs "%d %s\n". A message ending in its own line feed leaves an empty line after the entry;
// every other control character, a path's line feeds included, is escaped to keep one entry,
// and a message made long by its path (a client's token) is cut to a few KiB.
void LogError(int status, std::string_view message) {
  const bool own_line_feed = message.ends_with('\n');
  if (own_line_feed) message.remove_suffix(1);
  base::Log(std::to_string(status) + " " + base::ForLog(message) + (own_line_feed ? "\n\n" : "\n"));
}

}  // namespace

void OstrelApp::RenderError(http::ResponseWriter& response, int status,
                            const std::optional<base::Error>& error) const {
  if (error) LogError(status, error->message());
  response.WriteHeader(status);
  std::string_view body = ErrorBody(status);
  if (!body.empty()) response.Write(body);
}

http::Answer OstrelApp::ErrorAnswer(int status, const std::optional<base::Error>& error) const {
  if (error) LogError(status, error->message());
  http::Answer answer;
  answer.status = status;
  answer.body.view = ErrorBody(status);  // static text: nothing to hold
  return answer;
}

}  // namespace ostrel
