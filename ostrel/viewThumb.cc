// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail endpoint: the shared Thumbnailer's PNG for a confined path, from its cache when
// present. The cached bytes are written as they are, without a copy.
#include <charconv>
#include <string>
#include <string_view>

#include "ostrel/OstrelApp.h"
#include "thumbnail/admission/singleFlight.h"

namespace ostrel {

void OstrelApp::RenderThumb(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  // Every failure is 400 here, a missing file included; failures are not cached. A client that
  // goes away while its render waits gives up its place, and gets no answer.
  const base::Result<thumbnail::SharedBytes> rendered =
      Thumbnailer->RenderFile(*path, [&response] { return response.PeerGone(); });
  if (!rendered && rendered.error() == thumbnail::ErrRenderAbandoned) return;
  if (!rendered) {
    RenderError(response, 400, rendered.error());
    return;
  }
  // The result holds the shared buffer, which keeps the bytes alive while they go out, even if
  // the cache evicts them meanwhile.
  const thumbnail::SharedBytes& picture = *rendered;
  response.SetHeader("Content-Type", "image/png");
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, picture->size()).ptr;
  response.SetHeader("Content-Length", std::string_view(length, end - length));
  response.WriteHeader(200);
  response.Write(std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size()));
}

}  // namespace ostrel
