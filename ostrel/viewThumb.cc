// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail endpoint: the shared Thumbnailer's PNG for a confined path, from its cache when
// present. The cached bytes are written as they are, without a copy.
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/OstrelApp.h"
#include "thumbnail/thumbnailTypes.h"

namespace ostrel {

void OstrelApp::RenderThumb(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  // Every failure is 400 here, a missing file included; failures are not cached. A client that
  // goes away while its render waits gives up its place, and gets no answer. This server's
  // handler holds its thread until the answer, and learns of a client that went away only by
  // asking; the engine itself waits without a thread.
  auto answer = std::make_shared<std::promise<base::Result<thumbnail::SharedBytes>>>();
  std::future<base::Result<thumbnail::SharedBytes>> arrived = answer->get_future();
  std::shared_ptr<thumbnail::RenderWait> wait =
      Thumbnailer->RenderFileAsync(*path, [answer](base::Result<thumbnail::SharedBytes> result) {
        answer->set_value(std::move(result));
      });
  while (arrived.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (response.PeerGone()) wait->Cancel();
  }
  const base::Result<thumbnail::SharedBytes> rendered = arrived.get();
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
