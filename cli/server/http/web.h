#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"

namespace morla::http {

// Answers with index.html of the web tree through the content responder, or
// 404 "index.html not found" (text) when the tree has none.
void serveIndex(Context& c, const webpage::FS& web);

// GET /: the index page.
boost::asio::awaitable<void> IndexHandler(Context& c, const webpage::FS* web);

// Requests that no route takes: JSON 404 {"error":"not found"} for paths longer
// than three bytes that begin with "/api", the index page otherwise.
boost::asio::awaitable<void> NotFoundHandler(Context& c, const webpage::FS* web);

// GET, HEAD /assets/*filepath: files of the assets folder. A name that is
// missing or would leave the folder presets 404 and goes to the router's
// not-found handling (which answers the page).
boost::asio::awaitable<void> AssetsHandler(Context& c, const webpage::FS* assets,
                                           const Router* router);

}  // namespace morla::http
