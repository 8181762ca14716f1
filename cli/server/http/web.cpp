/*
 * Answers page requests from webpage::FS trees. The index page serves both "/" and paths no route
 * takes, so IndexHandler and NotFoundHandler share serveIndex, while AssetsHandler serves the
 * files and hands what it cannot find to the router's not-found handler. The handlers take plain
 * pointers, which must not be null and must outlive the coroutine.
 */
#include "cli/server/http/web.h"

#include <string>

#include "cli/server/http/content.h"
#include "cli/server/http/context_state.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/http/static_files.h"

namespace morla::http {

void SetPageHeaders(Context& c) {
  c.SetHeader("Content-Security-Policy", kPageContentSecurityPolicy);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Referrer-Policy", "same-origin");
}

void serveIndex(Context& c, const webpage::FS& web) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // Set before the switch so that the 404 and 500 answers carry the headers too.
  SetPageHeaders(c);
  switch (web.Stat("index.html")) {
    case webpage::FS::Kind::kMissing:
      c.Send(404, kText, "index.html not found");
      return;
    case webpage::FS::Kind::kDir:
      c.Send(500, kText, "file not seekable");
      return;
    case webpage::FS::Kind::kFile:
      break;
  }
  auto data = web.ReadFile("index.html");
  if (!data) {
    c.Send(500, kText, "failed to stat index.html");
    return;
  }
  ServeContent(c, "index.html", *data);
}

boost::asio::awaitable<void> IndexHandler(Context& c, const webpage::FS* web) {
  serveIndex(c, *web);
  co_return;
}

boost::asio::awaitable<void> NotFoundHandler(Context& c, const webpage::FS* web) {
  const std::string& path = c.Path();
  // Compares bytes, not path elements: "/apix" gets the JSON answer as well.
  if (path.size() > 3 && path.compare(0, 4, "/api") == 0) {
    handler::ResponseError(c, 404, "not found");
    co_return;
  }
  serveIndex(c, *web);
}

boost::asio::awaitable<void> AssetsHandler(Context& c, const webpage::FS* assets,
                                           const Router* router) {
  std::string_view rel = c.Param("filepath");
  std::string_view name = rel;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // A trailing slash names a folder: "app.css/" does not open.
  const bool folder_only = !name.empty() && name.back() == '/';
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) name = ".";
  // ValidPath runs first, so Stat sees only names it accepted. "css/app.css/" has become
  // "css/app.css" with folder_only set; if that is a file, the check below treats it as missing.
  const auto kind = webpage::ValidPath(name) ? assets->Stat(name) : webpage::FS::Kind::kMissing;
  if (kind == webpage::FS::Kind::kMissing || (folder_only && kind != webpage::FS::Kind::kDir)) {
    c.Impl().status = 404;
    co_await router->NoRouteHandler()(c);
    co_return;
  }
  SetPageHeaders(c);
  // Passes rel with its slashes as they came; the trimmed name served only for the check.
  ServeFiles(c, *assets, rel);
}

}  // namespace morla::http
