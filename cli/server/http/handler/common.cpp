#include "cli/server/http/handler/common.h"

#include <utility>

#include "pkg/json/writer.h"

namespace morla::handler {
namespace {

// {"<key>":"<text>"}
std::string OneKeyObject(std::string_view key, std::string_view text) {
  std::string out;
  out.reserve(key.size() + text.size() + 8);
  out += "{\"";
  out += key;
  out += "\":";
  json::AppendQuoted(out, text);
  out += '}';
  return out;
}

}  // namespace

void WriteJSON(http::Context& c, unsigned status, std::string body, const Error& err) {
  if (err) {
    // The status and type still go out; the body is left empty and the
    // failure is listed under the request's log line.
    c.AddError(err.Text());
    c.Send(status, kJsonType, std::string());
    return;
  }
  c.Send(status, kJsonType, std::move(body));
}

void ResponseOK(http::Context& c, std::string_view message) {
  c.Send(200, kJsonType, OneKeyObject("message", message));
}

void ResponseError(http::Context& c, unsigned status, std::string_view message) {
  c.Send(status, kJsonType, OneKeyObject("error", message));
}

}  // namespace morla::handler
