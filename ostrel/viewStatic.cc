// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in assets under "/static/": decompressed from the program on every request and sent
// whole in one write.
#include <string>

#include "ostrel/OstrelApp.h"
#include "ostrel/assets.h"
#include "ostrel/mime.h"

namespace ostrel {

void OstrelApp::RenderStatic(http::ResponseWriter& response, const std::string& name) {
  const base::Result<std::string> bytes = Asset(name);
  if (!bytes) {
    RenderError(response, 404, bytes.error());
    return;
  }
  MimeHeaders(response, name);
  response.SetHeader("Content-Length", std::to_string(bytes->size()));
  response.WriteHeader(200);
  response.Write(*bytes);
}

}  // namespace ostrel
