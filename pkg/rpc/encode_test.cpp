/*
 * Compares whole encoded bodies with literal texts, so a change in member order, spacing or
 * escaping fails here even where the JSON would still mean the same.
 */
#include "pkg/rpc/encode.h"

#include <gtest/gtest.h>

namespace morla::rpc {
namespace {

TEST(Encode, MemberOrders) {
  EXPECT_EQ(EncodeCall(0, "system.os_info", std::nullopt),
            R"({"id":0,"jsonrpc":"2.0","method":"system.os_info"})");
  EXPECT_EQ(
      EncodeCall(1, "process.scan", R"({"rule":{"pids":[1234]}})"),
      R"({"id":1,"jsonrpc":"2.0","method":"process.scan","params":{"rule":{"pids":[1234]}}})");
  // The largest uint64_t must come out in full, unsigned. The params text "null" stays as a
  // member, while nullopt drops it.
  EXPECT_EQ(EncodeCall(18446744073709551615u, "m", "null"),
            R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"m","params":null})");
  EXPECT_EQ(EncodeNotification("system.heartbeat", R"({"load":1})"),
            R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"load":1}})");
  EXPECT_EQ(EncodeSuccess(RpcId::Number(7), ""), R"({"id":7,"result":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(EncodeSuccess(RpcId::Number(-3), "[1]"), R"({"id":-3,"result":[1],"jsonrpc":"2.0"})");
  EXPECT_EQ(EncodeSuccess(RpcId::String("a<b"), "{}"),
            R"({"id":"a\u003cb","result":{},"jsonrpc":"2.0"})");
  // The empty braces leave data unset, so no "data" member appears.
  EXPECT_EQ(EncodeErrorResponse(RpcId::Number(3), {-32601, "method not found: process.scan", {}}),
            R"({"id":3,"error":{"code":-32601,"message":"method not found: process.scan"},)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(EncodeErrorResponse(RpcId::String("x"), {-1, "m&", R"({"k":1})"}),
            R"({"id":"x","error":{"code":-1,"message":"m\u0026","data":{"k":1}},"jsonrpc":"2.0"})");
}

TEST(Encode, MethodNamesAreEscaped) {
  // JSON strings may not hold a raw quote or newline, so both must leave as two-character escapes.
  EXPECT_EQ(EncodeCall(2, "a\"b\n", std::nullopt), R"({"id":2,"jsonrpc":"2.0","method":"a\"b\n"})");
}

}  // namespace
}  // namespace morla::rpc
