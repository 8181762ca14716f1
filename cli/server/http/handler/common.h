#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cli/server/http/context.h"
#include "pkg/errors/error.h"
#include "pkg/json/record.h"

namespace morla::handler {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Sends an encoded JSON body with the given status. When encoding failed the
// status and content type go out with an empty body and the error is listed
// under the request's log line.
void WriteJSON(http::Context& c, unsigned status, std::string body, const Error& err);

template <class T>
void WriteJSONValue(http::Context& c, unsigned status, const T& value) {
  Error err;
  std::string body = json::Encode(value, &err);
  WriteJSON(c, status, std::move(body), err);
}

// 200 {"data": data}
template <class T>
void Response(http::Context& c, const T& data) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  json::WriteValue(w, data);
  w.EndObject();
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
}

// 200 {"message": message}
void ResponseOK(http::Context& c, std::string_view message);
// status {"error": message}
void ResponseError(http::Context& c, unsigned status, std::string_view message);

// 200 {"data": data, "page": page, "perpage": perpage, "total": total}
template <class T>
void ResponsePage(http::Context& c, std::int64_t page, std::int64_t perpage, std::int64_t total,
                  const T& data) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  json::WriteValue(w, data);
  w.Key("page");
  w.Int(page);
  w.Key("perpage");
  w.Int(perpage);
  w.Key("total");
  w.Int(total);
  w.EndObject();
  WriteJSON(c, 200, std::move(out), w.Ok() ? Error() : Error(w.ErrorText()));
}

}  // namespace morla::handler
