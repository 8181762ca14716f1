#pragma once

// The JSON-RPC 2.0 messages as this package hands them around: the id of a
// request, the error object, an incoming request and an incoming response.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace morla::rpc {

// JSON-RPC error codes the router answers with.
inline constexpr std::int64_t kCodeMethodNotFound = -32601;
inline constexpr std::int64_t kCodeInvalidParams = -32602;
inline constexpr std::int64_t kCodeInternalError = -32603;

// The id of a received request: a signed 64-bit number or a text. Two ids are
// equal only when they are of the same kind and value (0 and "0" differ).
class RpcId {
 public:
  RpcId() = default;
  static RpcId Number(std::int64_t n) { return RpcId(n); }
  static RpcId String(std::string s) { return RpcId(std::move(s)); }

  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  std::int64_t Num() const { return IsString() ? 0 : std::get<std::int64_t>(v_); }
  const std::string& Str() const;
  // The id as JSON: 7 or "abc".
  std::string ToJson() const;

  bool operator==(const RpcId&) const = default;

 private:
  explicit RpcId(std::int64_t n) : v_(n) {}
  explicit RpcId(std::string s) : v_(std::move(s)) {}
  std::variant<std::int64_t, std::string> v_{std::int64_t{0}};
};

// The error object of a response. `data` holds raw JSON text when present;
// this system never sets it on what it sends.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> data;

  bool operator==(const RpcError&) const = default;
};

// An incoming request or notification in decoded form.
struct RpcRequest {
  std::string method;
  // Raw JSON of "params": nullopt when the member is absent, "null" when it
  // is null, otherwise the value re-encoded compactly with object members
  // sorted by name and numbers exactly as written.
  std::optional<std::string> params;
  RpcId id;
  // True when "id" is absent or null; such a request gets no response.
  bool notification = false;
  // Raw JSON of "meta", by the same rules as params; not used by this system.
  std::optional<std::string> meta;
  // Every other member except "jsonrpc", sorted by name, values as raw JSON.
  std::vector<std::pair<std::string, std::string>> other;
};

// The id of a received response: an unsigned 64-bit number or a text. A
// null or missing id counts as the number 0.
struct ResponseId {
  bool is_string = false;
  std::uint64_t num = 0;
  std::string str;

  // 7 or "abc", for log lines.
  std::string ToJson() const;
  bool operator==(const ResponseId&) const = default;
};

// Received JSON text and a share in the buffer that holds it, so that a large
// answer is handed on without a copy.
struct SharedText {
  std::shared_ptr<const char> owner;
  std::string_view text;
};

// An incoming response. `result_text` or `result` is set whenever the member was
// present, also when it was null; `error` only for an error object.
struct RpcResponse {
  ResponseId id;
  // The result's JSON text from its first byte to the end of the body (only the
  // first value counts), in the body it arrived in.
  std::optional<SharedText> result_text;
  // Instead of `result_text`, for a result whose key was written with escapes.
  std::optional<boost::json::value> result;
  std::optional<RpcError> error;
};

}  // namespace morla::rpc
