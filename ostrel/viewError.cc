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

}  // namespace

void OstrelApp::RenderError(http::ResponseWriter& response, int status,
                            const std::optional<base::Error>& error) const {
  // A message ending in its own line feed leaves an empty line after this entry.
  if (error) base::Log(std::to_string(status) + " " + error->message() + "\n");
  response.WriteHeader(status);
  std::string_view body = ErrorBody(status);
  if (!body.empty()) response.Write(body);
}

}  // namespace ostrel
