// SPDX-License-Identifier: GPL-3.0-or-later
#include "ostrel/mime.h"

#include <string>

#include "base/lower.h"
#include "base/paths.h"

namespace ostrel {
namespace {

// The types the browser may show itself; everything else is offered for saving.
std::string_view DisplayableType(std::string_view extension) {
  if (extension == ".css") return "text/css";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  return {};
}

}  // namespace

void MimeHeaders(http::ResponseWriter& response, std::string_view name) {
  const std::string extension = base::ToLower(base::Ext(name));
  const std::string_view type = DisplayableType(extension);
  if (!type.empty()) {
    response.SetHeader("Content-Type", type);
    return;
  }
  response.SetHeader("Content-Type", "application/octet-stream");
  // The name goes in unescaped; the server writes line breaks in header values as spaces.
  std::string disposition = "attachment; filename=\"";
  disposition += base::Base(name);
  disposition += "\"";
  response.SetHeader("Content-Disposition", disposition);
}

}  // namespace ostrel
