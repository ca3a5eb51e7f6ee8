// SPDX-License-Identifier: GPL-3.0-or-later
// The application record's start-up, routing and confinement of requested paths.
#include "ostrel/OstrelApp.h"

#include <cstdio>
#include <utility>

#include "base/base64.h"
#include "base/controls.h"
#include "base/log.h"
#include "base/paths.h"
#include "thumbnail/admission/renderBudget.h"

namespace ostrel {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";

// The routes whose rest is a path token; the prefix alone names the base directory.
struct TokenRoute {
  std::string_view prefix;
  void (OstrelApp::*handler)(http::ResponseWriter&, const std::string&);
};
constexpr TokenRoute kTokenRoutes[] = {
    {"/path/", &OstrelApp::RenderPath},
    {"/thumb/", &OstrelApp::RenderThumb},
    {"/get/", &OstrelApp::RenderFile},
};

std::optional<TokenRoute> FindTokenRoute(std::string_view path) {
  for (const TokenRoute& route : kTokenRoutes) {
    if (path.starts_with(route.prefix)) return route;
  }
  return std::nullopt;
}

// What clients may pin: a share of the memory the process may use, the memory cgroup's limit
// where one is set (a unit's MemoryMax=, a container's), and of its descriptor limit.
http::Budget ClientBudget() { return http::MachineBudget(thumbnail::OwnCgroupMemoryLimit()); }

}  // namespace

OstrelApp NewOstrelApp(std::string basedir, std::string listen, int64_t cache_size) {
  OstrelApp app;
  app.Basedir = std::move(basedir);
  app.ListenAddr = std::move(listen);
  app.Thumbnailer = thumbnail::NewThumbnailer(100, 100, cache_size);
  app.ExcludeComponents = {"thumbs.db", "desktop.ini"};
  app.StaticResources = {"app.css", "file.png", "folder.png"};
  return app;
}

base::Result<std::string> SettleBasedir(std::string_view option) {
  auto settled = base::Abs(option.empty() ? std::string_view(".") : option);
  if (!settled) return settled;
  std::string path = std::move(*settled);
  // Removing backslashes may uncover a trailing "/" or a ".." element; settling again keeps the
  // base clean. An absolute path never shrinks below "/", so the base is never empty.
  while (path.ends_with('\\')) {
    while (path.ends_with('\\')) path.pop_back();
    path = base::Clean(path);
  }
  return path;
}

void OstrelApp::Serve() {
  http::DefaultServeMux().Handle(
      "/", [this](http::ResponseWriter& response, const http::Request& request) {
        WebRequest(response, request);
      });
  base::Log("Serving '" + base::EscapeControls(Basedir) + "' on '" +
            base::EscapeControls(ListenAddr) + "'...");
  base::Status served = http::ListenAndServe(ListenAddr, http::DefaultServeMux(),
                                             {.budget = ClientBudget(), .log = {}});
  if (!served) {
    const std::string& text = served.error().message();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

void OstrelApp::WebRequest(http::ResponseWriter& response, const http::Request& request) {
  const std::string_view path = request.path;
  if (path == "/") {
    response.SetHeader("Location", "/path/");
    response.WriteHeader(301);
    return;
  }
  if (path.size() >= kStaticPrefix.size() + 1 && path.starts_with(kStaticPrefix)) {
    RenderStatic(response, std::string(path.substr(kStaticPrefix.size())));
    return;
  }
  std::optional<TokenRoute> route = FindTokenRoute(path);
  if (!route) {
    RenderError(response, 404, std::nullopt);
    return;
  }
  base::Result<std::string> relative = base::Base64Decode(path.substr(route->prefix.size()));
  if (!relative) {
    RenderError(response, 400, relative.error());
    return;
  }
  (this->*route->handler)(response, *relative);
}

base::Result<std::string> OstrelApp::GetAbsPathFromRel(std::string_view relative) const {
  // Join cleans; only a relative Basedir still needs the working directory.
  std::string joined = base::Join(Basedir, relative);
  base::Result<std::string> resolved =
      joined.starts_with('/') ? base::Result<std::string>(std::move(joined)) : base::Abs(joined);
  if (!resolved) return resolved;
  // The system would read a path only up to its first NUL byte: a different path from the one
  // that was confined, so such a path is refused outright.
  if (relative.find('\0') != std::string_view::npos) {
    return base::Fail("Invalid path for '" + base::EscapeControls(*resolved) + "'\n");
  }
  std::string_view base = Basedir;
  if (base.ends_with('/')) base.remove_suffix(1);
  const std::string& path = *resolved;
  bool inside = path == base ||
                (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
  if (!inside) return base::Fail("Out of base read for '" + path + "'\n");
  return resolved;
}

}  // namespace ostrel
