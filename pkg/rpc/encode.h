#pragma once

// Bodies of the messages this side writes, with their fixed member orders:
//   call          {"id":N,"jsonrpc":"2.0","method":M[,"params":P]}
//   notification  {"jsonrpc":"2.0","method":M[,"params":P]}
//   success       {"id":ID,"result":R,"jsonrpc":"2.0"}
//   error         {"id":ID,"error":{"code":C,"message":M[,"data":D]},"jsonrpc":"2.0"}
// Params, results and data are already encoded JSON texts and are copied as
// they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rpc/message.h"

namespace morla::rpc {

std::string EncodeCall(std::uint64_t id, std::string_view method,
                       std::optional<std::string_view> params);
std::string EncodeNotification(std::string_view method, std::optional<std::string_view> params);
// An empty result text is written as null.
std::string EncodeSuccess(const RpcId& id, std::string_view result);
std::string EncodeErrorResponse(const RpcId& id, const RpcError& error);

}  // namespace morla::rpc
