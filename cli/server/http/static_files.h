#pragma once

#include <string_view>

#include "cli/server/http/context.h"
#include "cli/server/webpage/webpage.h"

namespace morla::http {

// The standard static-file behaviour over a read-only tree. `rel` is the
// request's path below the mount point ("/app.js", "/", "/img/"):
// - a request path ending in "/index.html" is redirected to its folder ("./");
// - a folder asked for without a trailing slash is redirected to "name/", a file
//   asked for with one to "../name" (relative locations, query kept, 301);
// - a folder is answered with its index.html when it has one, else with an HTML
//   listing of its entries sorted by name;
// - a file goes through the content responder;
// - a missing name gets 404 "404 page not found".
void ServeFiles(Context& c, const webpage::FS& fs, std::string_view rel);

}  // namespace morla::http
