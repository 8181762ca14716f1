#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/server/http/context.h"
#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"

namespace morla::http {

// The Content-Security-Policy of the page and its assets: everything from the
// server itself, images also inline (the page's icon is a data: URL), no
// inline script, no framing by any site. The one inline style allowed by its
// hash is the rule Cytoscape adds to the page's head when it draws a graph:
// ".__________cytoscape_container { position: relative; }".
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; "
    "style-src 'self' 'sha256-pgvDUBa4IjFA2yuSJ2cqcyxmNYJMborsd0ORcRv9vw8='; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Sets the page's security headers: the policy above, "X-Content-Type-Options:
// nosniff" and "Referrer-Policy: same-origin". The page (/ and every fallback
// to it) and the files under /assets/ carry them.
void SetPageHeaders(Context& c);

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
