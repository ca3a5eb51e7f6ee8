// SPDX-License-Identifier: GPL-3.0-or-later
// One render per key at a time: concurrent callers for one key wait for the render in progress
// and all get its result, success or error. Nothing is kept once the render is done; caching is
// the caller's. Safe to share between threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// Given to the callers of a render that nobody wanted any more; never sent to a client.
extern const base::Error ErrRenderAbandoned;  // "Render abandoned: the client went away"

class SingleFlight {
 public:
  // Whether the caller's client went away; may be empty (never).
  using Gone = std::function<bool()>;
  // The render; `abandoned` says true once every caller waiting for it has gone, and the render
  // may then stop and fail with ErrRenderAbandoned.
  using Render = std::function<base::Result<SharedBytes>(const std::function<bool()>& abandoned)>;

  // Runs `render` unless a render of `key` is in progress, whose result is then shared. A caller
  // whose client goes away while it waits gets ErrRenderAbandoned.
  base::Result<SharedBytes> Do(const std::string& key, const Gone& gone, const Render& render);

 private:
  struct Flight {
    int interested = 1;   // callers whose clients are still there
    bool closed = false;  // abandoned or done: no new caller joins it
    bool done = false;
    std::optional<base::Result<SharedBytes>> result;
    std::condition_variable finished;
  };

  base::Result<SharedBytes> Join(std::unique_lock<std::mutex>& lock,
                                 const std::shared_ptr<Flight>& flight, const Gone& gone);
  bool LeaderAbandons(const std::string& key, const std::shared_ptr<Flight>& flight,
                      const Gone& gone, bool& leader_gone);
  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
              const base::Result<SharedBytes>& result);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // the renders in progress
};

}  // namespace thumbnail
