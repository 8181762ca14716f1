/*
 * Writes the ids of requests and responses as JSON, numbers bare and texts quoted.
 */
#include "pkg/rpc/message.h"

#include "pkg/json/writer.h"

namespace morla::rpc {

const std::string& RpcId::Str() const {
  // Str() returns a reference, so the empty text for number ids must outlive the call.
  static const std::string kEmpty;
  return IsString() ? std::get<std::string>(v_) : kEmpty;
}

std::string RpcId::ToJson() const {
  if (!IsString()) return std::to_string(std::get<std::int64_t>(v_));
  std::string out;
  json::AppendQuoted(out, std::get<std::string>(v_));
  return out;
}

std::string ResponseId::ToJson() const {
  if (!is_string) return std::to_string(num);
  std::string out;
  json::AppendQuoted(out, str);
  return out;
}

}  // namespace morla::rpc
