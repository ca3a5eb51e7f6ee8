// The thumbnail endpoint: the shared Thumbnailer's PNG for a confined path, from its cache when
// present. The cached bytes are written as they are, without a copy.
#include <string>
#include <string_view>

#include "ostrel/OstrelApp.h"

namespace ostrel {

void OstrelApp::RenderThumb(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  // Every failure is 400 here, a missing file included; failures are not cached.
  const base::Result<thumbnail::SharedBytes> rendered = Thumbnailer->RenderFile(*path);
  if (!rendered) {
    RenderError(response, 400, rendered.error());
    return;
  }
  // Holding the shared buffer keeps the bytes alive while they go out, even if the cache evicts
  // them meanwhile.
  const thumbnail::SharedBytes picture = *rendered;
  response.SetHeader("Content-Type", "image/png");
  response.SetHeader("Content-Length", std::to_string(picture->size()));
  response.WriteHeader(200);
  response.Write(std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size()));
}

}  // namespace ostrel
