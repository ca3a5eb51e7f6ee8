// SPDX-License-Identifier: GPL-3.0-or-later
// Renders asked as the programs ask them, through RenderFileAsync, with a wait for the answer on
// the test's thread. An AskedRender belongs to one test thread; Cancel may come from any.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "thumbnail/Thumbnailer.h"

namespace thumbtest {

class AskedRender {
 public:
  AskedRender(thumbnail::Thumbnailer& thumbnailer, std::string path)
      : answer_(std::make_shared<Answer>()) {
    wait_ = thumbnailer.RenderFileAsync(
        std::move(path), [answer = answer_](base::Result<thumbnail::SharedBytes> result) {
          // Told under the lock: Wait may return, and the answer go, as soon as it sees it.
          std::lock_guard lock(answer->mutex);
          answer->result = std::move(result);
          answer->arrived.notify_all();
        });
  }

  // Withdraws the render as a client that went away does.
  void Cancel() { wait_->Cancel(); }

  base::Result<thumbnail::SharedBytes> Wait() {
    std::unique_lock lock(answer_->mutex);
    answer_->arrived.wait(lock, [&] { return answer_->result.has_value(); });
    return *answer_->result;
  }

 private:
  struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<base::Result<thumbnail::SharedBytes>> result;
  };
  std::shared_ptr<Answer> answer_;
  std::shared_ptr<thumbnail::RenderWait> wait_;
};

// The render of `path` through the cache, waited for.
inline base::Result<thumbnail::SharedBytes> RenderAndWait(thumbnail::Thumbnailer& thumbnailer,
                                                          const std::string& path) {
  return AskedRender(thumbnailer, path).Wait();
}

}  // namespace thumbtest
