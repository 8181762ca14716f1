/*
 * Maps a request path onto a read-only file tree and answers with a redirect, a file, a listing or
 * a 404. ServeFiles first redirects the "/index.html" form, then looks up the cleaned name and
 * lets its kind pick the branch. Redirects are judged on the full request path, while lookups use
 * the part below the mount point.
 */
#include "cli/server/http/static_files.h"

#include <string>

#include "cli/server/http/content.h"
#include "cli/server/http/context_state.h"
#include "cli/server/http/html_escape.h"
#include "cli/server/http/url.h"

namespace morla::http {
namespace {

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return p.empty() ? std::string_view(".") : p;
}

void LocalRedirect(Context& c, std::string_view relative) {
  std::string location;
  // Escaping turns a '?' in a name into %3F, so the first bare one in the location starts the
  // query, which is appended as it came.
  AppendEscapedPath(location, relative);
  if (!c.RawQuery().empty()) {
    location += '?';
    location += c.RawQuery();
  }
  c.SetHeader("Location", location);
  c.Send(301, {}, {});
}

void ServeListing(Context& c, const webpage::FS& fs, const std::string& name) {
  std::string body = "<pre>\n";
  for (const webpage::DirEntry& e : fs.ReadDir(name)) {
    std::string entry = e.name;
    if (e.is_dir) entry += '/';
    body += "<a href=\"";
    std::string href;
    // A colon in the first segment would read as a scheme.
    std::size_t colon = entry.find(':');
    if (colon != std::string::npos && colon < entry.find('/')) href = "./";
    AppendEscapedPath(href, entry);
    // Percent-escaping leaves '&' as it is, so the href still needs HTML escaping for the
    // attribute.
    AppendHtmlEscaped(body, href);
    body += "\">";
    AppendHtmlEscaped(body, entry);
    body += "</a>\n";
  }
  body += "</pre>\n";
  c.Send(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace

void ServeFiles(Context& c, const webpage::FS& fs, std::string_view rel) {
  const std::string& url = c.Path();
  if (url.ends_with("/index.html")) {
    LocalRedirect(c, "./");
    return;
  }
  std::string upath = rel.empty() || rel.front() != '/' ? "/" + std::string(rel) : std::string(rel);
  // The leading slash makes CleanPath drop a ".." that would climb above the root: "../x" becomes
  // "/x" and then "x".
  std::string name = CleanPath(upath).substr(1);  // unrooted; "" is the folder itself
  if (name.empty()) name = ".";

  webpage::FS::Kind kind = fs.Stat(name);
  if (kind == webpage::FS::Kind::kMissing) {
    c.Send(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  if (kind == webpage::FS::Kind::kDir) {
    if (url.empty() || url.back() != '/') {
      // "/a/img" is sent to "img/", which a client resolves to "/a/img/"; without the final slash,
      // relative links in the listing would resolve against "/a/".
      LocalRedirect(c, std::string(BaseName(url)) + "/");
      return;
    }
    std::string index = name == "." ? "index.html" : name + "/index.html";
    if (auto data = fs.ReadFile(index)) {
      ServeContent(c, "index.html", *data);
      return;
    }
    ServeListing(c, fs, name);
    return;
  }
  if (url.back() == '/') {
    LocalRedirect(c, "../" + std::string(BaseName(url)));
    return;
  }
  ServeContent(c, BaseName(name), *fs.ReadFile(name));
}

}  // namespace morla::http
