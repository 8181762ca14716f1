#include "cli/server/http/handler/cluster_request.h"

#include <string>
#include <utility>

#include "pkg/json/text_repair.h"

namespace morla::handler {
namespace {

bool OnlyWhiteSpace(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

template <class T>
Error DecodeBody(std::string_view body, T& out) {
  if (OnlyWhiteSpace(body)) return Error("EOF");
  // Text that is not valid UTF-8, and \u escapes of unpaired surrogates, are
  // read as U+FFFD rather than refused or stored as they are.
  std::string repaired;
  repaired.reserve(body.size());
  json::AppendRepairedUtf8(repaired, body);
  if (auto fixed = json::ReplaceLoneSurrogates(repaired)) repaired = std::move(*fixed);
  auto parsed = json::ParseFirst(repaired);
  if (parsed.err) return parsed.err;
  return json::DecodeValue(parsed.value, out);
}

}  // namespace

// Every error of a body is the request's fault.
Error BindCreateClusterRequest(std::string_view body, CreateClusterRequest& out) {
  if (Error err = DecodeBody(body, out)) return std::move(err).WithKind(ErrorKind::kInvalidInput);
  if (out.Name.empty()) {
    return Error(ErrorKind::kInvalidInput,
                 "Key: 'CreateClusterRequest.Name' Error:Field validation for 'Name' failed on "
                 "the 'required' tag");
  }
  return {};
}

Error BindUpdateClusterRequest(std::string_view body, UpdateClusterRequest& out) {
  return DecodeBody(body, out).WithKind(ErrorKind::kInvalidInput);
}

}  // namespace morla::handler
