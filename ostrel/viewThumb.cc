// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail endpoint: the shared Thumbnailer's PNG for a confined path. A cached thumbnail is
// answered at once on the request's thread; a render is waited for without a thread, and the
// answer is sent from whichever thread finishes it. A small thumbnail is copied into the response's
// buffer; a larger one is written from the shared buffer, which the answer holds meanwhile.
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/OstrelApp.h"
#include "thumbnail/thumbnailTypes.h"

namespace ostrel {

namespace {

using Rendered = base::Result<thumbnail::SharedBytes>;

// Where a render's result goes: kept for the handler while it has not handed its exchange over
// yet, else straight to the handed-over exchange.
struct PendingThumb {
  std::mutex mutex;
  std::optional<Rendered> early;
  std::shared_ptr<http::DeferredResponse> deferred;
};

}  // namespace

void OstrelApp::RenderThumb(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  auto pending = std::make_shared<PendingThumb>();
  std::shared_ptr<thumbnail::RenderWait> wait =
      Thumbnailer->RenderFileAsync(*path, [this, pending](Rendered rendered) {
        std::shared_ptr<http::DeferredResponse> deferred;
        {
          std::lock_guard lock(pending->mutex);
          if (!pending->deferred) {
            pending->early = std::move(rendered);
            return;
          }
          deferred = std::move(pending->deferred);
        }
        AnswerThumb(deferred->writer(), rendered);
        deferred->Finish();
      });

  // A cache hit or a failure before any wait has answered already.
  {
    std::lock_guard lock(pending->mutex);
    if (pending->early) {
      AnswerThumb(response, *pending->early);
      return;
    }
  }
  // A client that goes away while its render waits gives up its place, and gets no answer.
  std::shared_ptr<http::DeferredResponse> deferred = response.Defer([wait] { wait->Cancel(); });
  std::optional<Rendered> arrived;
  {
    std::lock_guard lock(pending->mutex);
    if (pending->early) {
      arrived = std::move(pending->early);
    } else {
      pending->deferred = deferred;
    }
  }
  // The render ended between the first look and the hand-over.
  if (arrived) {
    AnswerThumb(deferred->writer(), *arrived);
    deferred->Finish();
  }
}

void OstrelApp::AnswerThumb(http::ResponseWriter& response, const Rendered& rendered) const {
  // Every failure is 400 here, a missing file included; failures are not cached. An abandoned
  // render's client has gone: nothing is written.
  if (!rendered && rendered.error() == thumbnail::ErrRenderAbandoned) return;
  if (!rendered) {
    RenderError(response, 400, rendered.error());
    return;
  }
  const thumbnail::SharedBytes& picture = *rendered;
  response.SetHeader("Content-Type", "image/png");
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, picture->size()).ptr;
  response.SetHeader("Content-Length", std::string_view(length, end - length));
  response.WriteHeader(200);
  response.Write(std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size()));
}

}  // namespace ostrel
