#include "cli/server/http/handler/cluster_request.h"

namespace morla::handler {
namespace {

bool OnlyWhiteSpace(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

template <class T>
Error DecodeBody(std::string_view body, T& out) {
  if (OnlyWhiteSpace(body)) return Error("EOF");
  auto parsed = json::ParseFirst(body);
  if (parsed.err) return parsed.err;
  return json::DecodeValue(parsed.value, out);
}

}  // namespace

Error BindCreateClusterRequest(std::string_view body, CreateClusterRequest& out) {
  if (Error err = DecodeBody(body, out)) return err;
  if (out.Name.empty()) {
    return Error(
        "Key: 'CreateClusterRequest.Name' Error:Field validation for 'Name' failed on the "
        "'required' tag");
  }
  return {};
}

Error BindUpdateClusterRequest(std::string_view body, UpdateClusterRequest& out) {
  return DecodeBody(body, out);
}

}  // namespace morla::handler
