/*
 * Writes each body by appending pieces to one string, so the member order is simply the order of
 * the appends. Method names, string ids and error messages are quoted and escaped on the way;
 * params, results and error data go in as given, so callers must pass valid JSON.
 */
#include "pkg/rpc/encode.h"

#include <charconv>

#include "pkg/json/writer.h"

namespace morla::rpc {
namespace {

void AppendId(std::string& out, const RpcId& id) {
  if (id.IsString()) {
    json::AppendQuoted(out, id.Str());
  } else {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id.Num());
    (void)ec;
    out.append(digits, end);
  }
}

// Writes the closing brace but not the opening one: the caller must already have appended "{" and,
// for a call, the id and a comma.
void AppendMethodAndParams(std::string& out, std::string_view method,
                           std::optional<std::string_view> params) {
  out.append("\"jsonrpc\":\"2.0\",\"method\":");
  json::AppendQuoted(out, method);
  if (params) {
    out.append(",\"params\":");
    // Params that are present but empty become null; absent ones leave the member out.
    out.append(params->empty() ? std::string_view("null") : *params);
  }
  out.push_back('}');
}

}  // namespace

std::string EncodeCall(std::uint64_t id, std::string_view method,
                       std::optional<std::string_view> params) {
  std::string out;
  // Only a size hint: escapes or a long id may exceed it, and the string then grows.
  out.reserve(48 + method.size() + (params ? params->size() : 0));
  out.append("{\"id\":");
  // The longest uint64_t has 20 digits, so to_chars cannot run out of room and ec can be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  (void)ec;
  out.append(digits, end);
  out.push_back(',');
  AppendMethodAndParams(out, method, params);
  return out;
}

std::string EncodeNotification(std::string_view method, std::optional<std::string_view> params) {
  std::string out;
  out.reserve(40 + method.size() + (params ? params->size() : 0));
  out.push_back('{');
  AppendMethodAndParams(out, method, params);
  return out;
}

std::string EncodeSuccess(const RpcId& id, std::string_view result) {
  std::string out;
  out.reserve(40 + result.size());
  out.append("{\"id\":");
  AppendId(out, id);
  out.append(",\"result\":");
  out.append(result.empty() ? std::string_view("null") : result);
  out.append(",\"jsonrpc\":\"2.0\"}");
  return out;
}

std::string EncodeErrorResponse(const RpcId& id, const RpcError& error) {
  std::string out;
  out.reserve(64 + error.message.size());
  out.append("{\"id\":");
  AppendId(out, id);
  out.append(",\"error\":{\"code\":");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, error.code);
  (void)ec;
  out.append(digits, end);
  out.append(",\"message\":");
  json::AppendQuoted(out, error.message);
  // Empty data is left out like absent data, whereas an empty result is written as null.
  if (error.data && !error.data->empty()) {
    out.append(",\"data\":");
    out.append(*error.data);
  }
  out.append("},\"jsonrpc\":\"2.0\"}");
  return out;
}

}  // namespace morla::rpc
