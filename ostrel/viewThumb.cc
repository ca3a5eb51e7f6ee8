// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail endpoint: the shared Thumbnailer's PNG for a confined path. The exchange is
// deferred, the render asked for, and its result completes the exchange as an answer, from
// whichever thread has it: at once for a cached thumbnail, later from a render thread. The
// answer's body is the shared buffer itself, which it holds until the bytes have gone out.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/OstrelApp.h"
#include "thumbnail/thumbnailTypes.h"

namespace ostrel {

void OstrelApp::RenderThumb(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  // A client that goes away while its render waits gives up its place, and gets no answer. Its
  // wait is known once the render is asked for; the client's going is told only after this
  // handler has returned.
  auto wait = std::make_shared<std::shared_ptr<thumbnail::RenderWait>>();
  const http::Completion completion = response.Defer([wait] {
    if (*wait) (*wait)->Cancel();
  });
  *wait = Thumbnailer->RenderFileAsync(
      *path, [this, completion](base::Result<thumbnail::SharedBytes> rendered) {
        completion.Complete(AnswerThumb(rendered));
      });
}

http::Answer OstrelApp::AnswerThumb(const base::Result<thumbnail::SharedBytes>& rendered) const {
  // Every failure is 400 here, a missing file included; failures are not cached. An abandoned
  // render's client has gone: it gets no answer.
  if (!rendered && rendered.error() == thumbnail::ErrRenderAbandoned) return {};
  if (!rendered) return ErrorAnswer(400, rendered.error());
  const thumbnail::SharedBytes& picture = *rendered;
  http::Answer answer;
  answer.status = 200;
  answer.headers.emplace_back("Content-Type", "image/png");
  answer.headers.emplace_back("Content-Length", std::to_string(picture->size()));
  answer.body.view =
      std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size());
  answer.body.owner = picture;
  return answer;
}

}  // namespace ostrel
