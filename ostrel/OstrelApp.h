// SPDX-License-Identifier: GPL-3.0-or-later
// The server's application record and its request handlers. One record per process, filled before
// the first request and only read afterwards, so handlers run on many connection threads at once
// without locks; the Thumbnailer's cache guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "thumbnail/Thumbnailer.h"

namespace ostrel {

class OstrelApp {
 public:
  std::string Basedir;     // absolute, clean, without trailing backslashes
  std::string ListenAddr;  // the Listen option, unchanged
  std::shared_ptr<thumbnail::Thumbnailer> Thumbnailer;
  std::set<std::string> ExcludeComponents;  // lower-case names that never get a tile
  std::set<std::string> StaticResources;    // names of the built-in assets

  // Registers WebRequest for "/" on the default router, logs the start line, listens and serves.
  // Returns only when serving fails, after writing the error to standard error; the caller exits 1.
  void Serve();

  // The one handler for every request: routes by path prefix.
  void WebRequest(http::ResponseWriter& response, const http::Request& request);

  // Basedir joined with the relative path and cleaned, or "Out of base read for '%s'\n".
  base::Result<std::string> GetAbsPathFromRel(std::string_view relative) const;

  // The fixed error response for the status; a given error is logged as "%d %s\n", with the
  // control characters of its message escaped so that a path cannot add entries to the log.
  void RenderError(http::ResponseWriter& response, int status,
                   const std::optional<base::Error>& error) const;
  // The same error response as an answer value, for an exchange answered later.
  http::Answer ErrorAnswer(int status, const std::optional<base::Error>& error) const;

  void RenderPath(http::ResponseWriter& response, const std::string& relative);
  void RenderFile(http::ResponseWriter& response, const std::string& relative);
  void RenderThumb(http::ResponseWriter& response, const std::string& relative);
  // The answer of a thumbnail request once its render's result is there.
  http::Answer AnswerThumb(const base::Result<thumbnail::SharedBytes>& rendered) const;
  void RenderStatic(http::ResponseWriter& response, const std::string& name);
};

// The record as start-up builds it: its fields from the settled base directory, the listen
// address and a Thumbnailer of 100 x 100 with cache_size entries.
OstrelApp NewOstrelApp(std::string basedir, std::string listen, int64_t cache_size);

// The Basedir option settled: empty means the working directory; made absolute and clean; every
// trailing backslash removed, and the rest settled again until none is left (so "/x/\\" is "/x"
// and "/\\" is "/"). Fails with the working directory's error.
base::Result<std::string> SettleBasedir(std::string_view option);

}  // namespace ostrel
