/*
 * Feeds literal bodies to ParseBody and checks what comes back: the kind of message or failure,
 * ids, re-encoded params, other members and results. KindOf folds the variant into one enum for
 * table rows, while Request and Response unwrap the alternative a test needs and record a failure
 * if another came back. Results are read through ResultOf, which accepts both the text and the
 * tree form. Strings go to the copying overload; only the sharing test builds a FrameBody, because
 * there the address of the result text matters.
 */
#include "pkg/rpc/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/json/text_repair.h"

namespace morla::rpc {
namespace {

// Both message types and both failure outcomes sit in one enum, so a single table column can state
// the expectation for a body.
enum class Kind { kRequest, kResponse, kEndInsideValue, kProtocol };

// Every failure kind other than kEndInsideValue counts as kProtocol here.
Kind KindOf(const Message& m) {
  if (std::holds_alternative<RpcRequest>(m)) return Kind::kRequest;
  if (std::holds_alternative<RpcResponse>(m)) return Kind::kResponse;
  return std::get<Failure>(m).kind == FailureKind::kEndInsideValue ? Kind::kEndInsideValue
                                                                   : Kind::kProtocol;
}

TEST(ParseBody, Classification) {
  struct Case {
    // An owning string, because the deep nesting row is put together at run time.
    std::string body;
    Kind want;
  };
  // Id ranges depend on the direction. A request id is a signed 64-bit number: 9223372036854775807
  // passes and one more is refused. A response id is unsigned: 18446744073709551615 passes, while
  // one more or -1 is refused. Whole values written as 1.0 or 1e2 are refused as well. An unclosed
  // "  [" ends inside the value, whereas a closed array is a protocol error, so the value must be
  // complete before its type is judged. The last row nests 2000 arrays, beyond kMaxJsonDepth
  // (1000).
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","id":1})", Kind::kRequest},
      {R"({"method":"m"})", Kind::kRequest},
      {R"({"method":"m","error":null})", Kind::kRequest},
      {R"({"id":1,"result":null})", Kind::kResponse},
      {R"({"id":1,"result":3,"error":null})", Kind::kResponse},
      {R"({"id":1,"error":{"code":1,"message":"x"}})", Kind::kResponse},
      {R"({"id":1,"method":null,"result":1})", Kind::kResponse},
      {R"({"id":1,"result":1,"error":{"code":2}})", Kind::kResponse},
      {R"({"id":1,"method":"m","result":null})", Kind::kProtocol},
      {R"({"id":1,"method":"m","error":{}})", Kind::kProtocol},
      {R"({"id":1})", Kind::kProtocol},
      {R"({"id":1,"error":null})", Kind::kProtocol},
      {R"({"method":null})", Kind::kProtocol},
      {R"({"method":5})", Kind::kProtocol},
      {R"({"method":["m"],"result":1})", Kind::kProtocol},
      {"[]", Kind::kProtocol},
      {R"([{"method":"m"}])", Kind::kProtocol},
      {"  [", Kind::kEndInsideValue},
      {"5", Kind::kProtocol},
      {R"("text")", Kind::kProtocol},
      {"null", Kind::kProtocol},
      {"{]", Kind::kProtocol},
      {"nope", Kind::kProtocol},
      {R"({"method":"m")", Kind::kEndInsideValue},
      {R"({"method":"m)", Kind::kEndInsideValue},
      {"   ", Kind::kEndInsideValue},
      {"", Kind::kEndInsideValue},
      {R"({"method":"m"}garbage)", Kind::kRequest},
      {R"({"method":"m"} {"method":)", Kind::kRequest},
      {R"({"id":1.5,"method":"m"})", Kind::kProtocol},
      {R"({"id":true,"method":"m"})", Kind::kProtocol},
      {R"({"id":false,"method":"m"})", Kind::kProtocol},
      {R"({"id":[1],"method":"m"})", Kind::kProtocol},
      {R"({"id":{},"method":"m"})", Kind::kProtocol},
      {R"({"id":1e2,"method":"m"})", Kind::kProtocol},
      {R"({"id":9223372036854775807,"method":"m"})", Kind::kRequest},
      {R"({"id":9223372036854775808,"method":"m"})", Kind::kProtocol},
      {R"({"id":-9223372036854775808,"method":"m"})", Kind::kRequest},
      {R"({"id":-1,"result":1})", Kind::kProtocol},
      {R"({"id":1.0,"result":1})", Kind::kProtocol},
      {R"({"id":true,"result":1})", Kind::kProtocol},
      {R"({"id":18446744073709551615,"result":1})", Kind::kResponse},
      {R"({"id":18446744073709551616,"result":1})", Kind::kProtocol},
      {R"({"id":1,"error":"bad"})", Kind::kProtocol},
      {R"({"id":1,"error":[]})", Kind::kProtocol},
      {R"({"id":1,"error":{"code":1.5,"message":"x"}})", Kind::kProtocol},
      {R"({"id":1,"error":{"code":"1","message":"x"}})", Kind::kProtocol},
      {R"({"id":1,"error":{"code":1,"message":5}})", Kind::kProtocol},
      {R"({"id":1,"error":{"code":9223372036854775808}})", Kind::kProtocol},
      {R"({"method":"\ud800"})", Kind::kRequest},
      {"{\"method\":\"\xff\"}", Kind::kRequest},
      {R"({"method":"m","params":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}",
       Kind::kProtocol},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOf(ParseBody(c.body)), c.want) << c.body;
  }
}

// The expectation is not fatal, so on a wrong alternative a default request is returned: the test
// is already marked failed, and std::get would throw.
RpcRequest Request(const std::string& body) {
  Message m = ParseBody(body);
  EXPECT_TRUE(std::holds_alternative<RpcRequest>(m)) << body;
  if (!std::holds_alternative<RpcRequest>(m)) return {};
  return std::get<RpcRequest>(m);
}

// Works like Request, but moves the response out of the local variant, so the owner of its result
// text goes along with it.
RpcResponse Response(const std::string& body) {
  Message m = ParseBody(body);
  EXPECT_TRUE(std::holds_alternative<RpcResponse>(m)) << body;
  if (!std::holds_alternative<RpcResponse>(m)) return {};
  return std::get<RpcResponse>(std::move(m));
}

// A null id makes a notification just as a missing one does, but id 0 is an ordinary call that
// expects an answer. The string "0" and the number 0 must stay different ids, since an answer has
// to repeat the id in the form it came in.
TEST(ParseBody, RequestIds) {
  EXPECT_EQ(Request(R"({"id":7,"method":"m"})").id, RpcId::Number(7));
  EXPECT_EQ(Request(R"({"id":-3,"method":"m"})").id, RpcId::Number(-3));
  EXPECT_EQ(Request(R"({"id":"abc","method":"m"})").id, RpcId::String("abc"));
  EXPECT_EQ(Request(R"({"id":"0","method":"m"})").id, RpcId::String("0"));
  EXPECT_NE(RpcId::String("0"), RpcId::Number(0));
  EXPECT_FALSE(Request(R"({"id":0,"method":"m"})").notification);
  EXPECT_TRUE(Request(R"({"method":"m"})").notification);
  EXPECT_TRUE(Request(R"({"id":null,"method":"m"})").notification);
}

TEST(ParseBody, ParamsAreReencodedSortedWithNumbersAsWritten) {
  struct Case {
    std::string body;
    // nullopt means that the member is absent; the text "null" means that it was written as null.
    // The two must not be merged.
    std::optional<std::string> params;
  };
  // Keys are sorted by byte at every depth, so "B" (0x42) comes before "_" (0x5F) and "a" (0x61),
  // while array order and number spelling stay: 1.50 does not become 1.5. Of duplicate keys the
  // last one counts, for "params" itself too. In the \xC3( row the lead byte has no continuation
  // byte, so it alone becomes U+FFFD and the parenthesis survives.
  const Case cases[] = {
      {R"({"method":"m"})", std::nullopt},
      {R"({"method":"m","params":null})", "null"},
      {R"({"method":"m","params":{}})", "{}"},
      {R"({"method":"m","params": { "b" : 1.50 , "a" : [ 1e2 , { "z" : 1 , "y" : -0 } ] } })",
       R"({"a":[1e2,{"y":-0,"z":1}],"b":1.50})"},
      {R"({"method":"m","params":[123456789012345678901234567890,-1.0E-7]})",
       R"([123456789012345678901234567890,-1.0E-7])"},
      {R"({"method":"m","params":{"k":1,"k":2}})", R"({"k":2})"},
      {R"({"method":"m","params":"a<b>&c\u2028"})", R"("a\u003cb\u003e\u0026c\u2028")"},
      {R"({"method":"m","params":"\ud800x"})", "\"\xEF\xBF\xBDx\""},
      {"{\"method\":\"m\",\"params\":\"\xC3(\"}", "\"\xEF\xBF\xBD(\""},
      {R"({"method":"m","params":{"B":1,"a":2,"_":3}})", R"({"B":1,"_":3,"a":2})"},
      {R"({"params":{"x":true},"method":"m","params":[false]})", "[false]"},
      {R"({"method":"m","params":5})", "5"},
      // exponents past 2^31, which the parser refuses: the same value, shorter
      {R"({"method":"m","params":{"load":1e-99999999999,"x":[-0E+2147483648]}})",
       R"({"load":0e0,"x":[-0e0]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Request(c.body).params, c.params) << c.body;
}

// Members without a field of their own land in other, sorted by key with the last duplicate kept:
// "alpha" ends as 3, not as the object before it. "jsonrpc" is not among them, and its value "1.0"
// does not make the body fail.
TEST(ParseBody, MetaAndOtherMembers) {
  RpcRequest r = Request(
      R"({"jsonrpc":"1.0","method":"m","meta":{"b":1,"a":2},"zeta":[1],"alpha":{"y":1,"x":2},"alpha":3})");
  EXPECT_EQ(r.meta, R"({"a":2,"b":1})");
  ASSERT_EQ(r.other.size(), 2u);
  EXPECT_EQ(r.other[0], (std::pair<std::string, std::string>{"alpha", "3"}));
  EXPECT_EQ(r.other[1], (std::pair<std::string, std::string>{"zeta", "[1]"}));
  EXPECT_EQ(r.method, "m");
}

// The tree of a response's result, read from its text as the connection does.
std::optional<boost::json::value> ResultOf(const RpcResponse& r) {
  // The two forms exclude each other: once the text is set, the tree must be empty.
  if (r.result_text) {
    EXPECT_FALSE(r.result.has_value());
    // The text may run on past the value, as in "5 }", which works because ParseResultText reads
    // only the first value.
    auto tree = ParseResultText(r.result_text->text);
    EXPECT_FALSE(tree.err) << tree.err.Text();
    return tree.value;
  }
  // Empty for a response that carries only an error.
  return r.result;
}

TEST(ParseBody, Responses) {
  RpcResponse ok = Response(R"({"id":5,"result":{"b":[1,2.5,"x"],"a":null},"jsonrpc":"2.0"})");
  EXPECT_EQ(ok.id, (ResponseId{false, 5, ""}));
  ASSERT_TRUE(ResultOf(ok).has_value());
  // Unlike params, a result keeps its members in the order written, b before a. Boost.JSON
  // serializes doubles with an exponent, hence 2.5E0.
  EXPECT_EQ(boost::json::serialize(*ResultOf(ok)), R"({"b":[1,2.5E0,"x"],"a":null})");
  EXPECT_FALSE(ok.error.has_value());

  RpcResponse null_result = Response(R"({"id":null,"result":null})");
  // A null id takes the numeric form with 0; the string "0" below differs from it in the first
  // field and in the kept text.
  EXPECT_EQ(null_result.id, (ResponseId{false, 0, ""}));
  ASSERT_TRUE(ResultOf(null_result).has_value());
  EXPECT_TRUE(ResultOf(null_result)->is_null());

  RpcResponse str = Response(R"({"id":"0","result":1})");
  EXPECT_EQ(str.id, (ResponseId{true, 0, "0"}));

  RpcResponse both = Response(
      R"({"id":2,"result":1,"error":{"message":"boom","code":-32000,"data":{"z":1,"a":[]}}})");
  ASSERT_TRUE(both.error.has_value());
  // An error beside a result is still decoded, and its data is re-encoded with sorted keys, as
  // params are.
  EXPECT_EQ(*both.error, (RpcError{-32000, "boom", R"({"a":[],"z":1})"}));

  RpcResponse bare = Response(R"({"id":3,"error":{}})");
  ASSERT_TRUE(bare.error.has_value());
  // Missing error members get defaults: code 0, an empty message and no data.
  EXPECT_EQ(*bare.error, (RpcError{0, "", std::nullopt}));
  EXPECT_FALSE(ResultOf(bare).has_value());

  RpcResponse scalar = Response(R"({"result":"a\ud800","id":4})");
  ASSERT_TRUE(ResultOf(scalar).has_value());
  EXPECT_EQ(ResultOf(scalar)->as_string(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace morla::rpc

namespace morla::rpc {
namespace {

// A result is kept as its text in the body, which reads as the value written
// there; only a result under a key written with escapes is read into a tree.
TEST(ParseBody, ResultAsText) {
  struct Case {
    std::string body;
    std::string result;  // the value, as clean JSON
    bool as_text;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"b":[1,2.5,"x"],"a":null}})",
       R"({"b":[1,2.5,"x"],"a":null})", true},
      {R"({"result" :	 [true,false] ,"id":2})", "[true,false]", true},
      {R"({"id":3,"result":"text"})", R"("text")", true},
      {R"({"id":4,"result":null})", "null", true},
      {R"({"id":5,"result":-7})", "-7", true},
      {R"({"id":6,"result":{"k":1},"result":{"k":2}})", R"({"k":2})", true},  // the last counts
      {R"({"id":7,"res\u0075lt":{"escaped":"key"}})", R"({"escaped":"key"})", false},
      {R"({"id":7,"res\u0075lt":1,"result":2})", "2", true},
      {R"({"id":7,"result":1,"res\u0075lt":2})", "2", false},
      // lone surrogate and invalid UTF-8 repaired, in keys too
      {R"({"id":8,"result":{"bad":"\ud800","k\u00e9":"\u00e9"}})",
       "{\"bad\":\"\xEF\xBF\xBD\",\"k\xC3\xA9\":\"\xC3\xA9\"}", true},
      {"{\"id\":9,\"result\":{\"raw\":\"a\xff\",\"k\xfe\":1}}",
       "{\"raw\":\"a\xEF\xBF\xBD\",\"k\xEF\xBF\xBD\":1}", true},
      {R"({"id":10,"result":{"cpu":1e-99999999999,"n":[0e9999999999]}})",
       R"({"cpu":0.0,"n":[0.0]})", true},  // huge exponents
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Message m = ParseBody(c.body);
    ASSERT_TRUE(std::holds_alternative<RpcResponse>(m));
    const RpcResponse& r = std::get<RpcResponse>(m);
    EXPECT_EQ(r.result_text.has_value(), c.as_text);
    EXPECT_EQ(r.result.has_value(), !c.as_text);
    const auto got = ResultOf(r);
    ASSERT_TRUE(got.has_value());
    // The expected text takes the same parse and serialize round, so number spelling cannot cause
    // a difference. Integers and doubles still serialize differently, which is why the huge
    // exponent row expects 0.0 and not 0.
    EXPECT_EQ(boost::json::serialize(*got), boost::json::serialize(boost::json::parse(c.result)));
  }
  auto plain = std::get<RpcResponse>(ParseBody(R"({"id":1,"result" : 5 })"));
  ASSERT_TRUE(plain.result_text.has_value());
  // The text starts at the value but is not cut at its end: it reaches to the end of the body,
  // closing brace included.
  EXPECT_EQ(plain.result_text->text, "5 }");
}

// A frame's body is parsed where it lies and the result text stays in it: a large
// answer is never copied. Bodies that need a repair are rewritten in place.
TEST(ParseBody, ResultTextSharesTheFrameBody) {
  struct Case {
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"processes":[]}})", R"({"processes":[]}})"},
      {R"({"id":2,"result":"\ud800x"})", R"("\ufffdx"})"},
      // The exponent is written short (its text is json::ShortenHugeExponents').
      {R"({"id":3,"result":[1e-99999999999]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FrameBody body;
    // Memory from new[] needs the array deleter. The buffer holds exactly the body's bytes with no
    // terminator, so parsing has to go by size.
    body.data = std::shared_ptr<char>(new char[c.body.size()], std::default_delete<char[]>());
    std::memcpy(body.data.get(), c.body.data(), c.body.size());
    body.size = c.body.size();
    // Taken before the move, as the body is given away in the next call.
    const char* start = body.data.get();
    Message m = ParseBody(std::move(body));
    ASSERT_TRUE(std::holds_alternative<RpcResponse>(m));
    const RpcResponse& r = std::get<RpcResponse>(m);
    ASSERT_TRUE(r.result_text.has_value());
    std::string want = c.result;
    if (want.empty()) {
      auto shorter = json::ShortenHugeExponents(c.body);
      ASSERT_TRUE(shorter.has_value());
      ASSERT_EQ(shorter->size(), c.body.size());
      // The rewrite keeps the length, and the first '[' in this body is where the result begins.
      want = shorter->substr(shorter->find('['));
      EXPECT_EQ(want.find("99999999999"), std::string::npos) << want;
    }
    EXPECT_EQ(r.result_text->text, want);
    // The owner is the frame's own buffer, so holding the result text keeps the whole body alive.
    EXPECT_EQ(r.result_text->owner.get(), start);
    EXPECT_GE(r.result_text->text.data(), start);
    EXPECT_LT(r.result_text->text.data(), start + c.body.size());
  }
}

// Text of the peer quoted in a protocol error is cut short: a huge id costs no huge line.
TEST(ParseBody, LongIdsAreQuotedShort) {
  // Far too many digits for 64 bits: the first body fails as a response id out of range, the
  // second as a request id with a fraction.
  const std::string digits(100000, '9');
  for (const std::string& body :
       {R"({"id":)" + digits + R"(,"result":1})", R"({"id":1.)" + digits + R"(,"method":"m"})"}) {
    Message m = ParseBody(body);
    ASSERT_TRUE(std::holds_alternative<Failure>(m));
    // The failure output is cut to 300 characters as well, so a broken limit does not flood the
    // log.
    EXPECT_LT(std::get<Failure>(m).text.size(), 200u) << std::get<Failure>(m).text.substr(0, 300);
    EXPECT_TRUE(std::get<Failure>(m).text.ends_with("...")) << std::get<Failure>(m).text.size();
  }
}

}  // namespace
}  // namespace morla::rpc
