// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/handler.h"

#include <functional>
#include <memory>
#include <utility>

namespace http {
namespace {

// For a writer that cannot defer: the answer goes through it as soon as it is written, so the
// deferred exchange must be finished before the handler returns.
class AtOnce final : public DeferredResponse {
 public:
  explicit AtOnce(ResponseWriter& writer) : writer_(writer) {}
  ResponseWriter& writer() override { return writer_; }
  void Finish() override {}

 private:
  ResponseWriter& writer_;
};

}  // namespace

std::shared_ptr<DeferredResponse> ResponseWriter::Defer(std::function<void()>) {
  return std::make_shared<AtOnce>(*this);
}

}  // namespace http
