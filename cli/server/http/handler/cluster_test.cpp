/*
 * Pins down which ids, integers and request bodies the cluster API accepts, and the error texts
 * clients get for the rest. The number parsers and the body errors run from tables of input and
 * expected result, so a new case is one more row. The binding tests call the functions directly on
 * body text, without a server, and also check how absent, null and empty fields differ after
 * decoding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cli/server/http/handler/cluster_params.h"
#include "cli/server/http/handler/cluster_request.h"

namespace morla::handler {
namespace {

// The limit applies to the value, not the length: "00004294967295" has 14 characters and passes,
// while "4294967296" is one too large. The row of twenty nines would overflow even 64 bits.
TEST(ParseIDTest, UnsignedDecimalOf32Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"00004294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_0", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed text names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ParseID(c.text), c.want) << c.text;
}

// Covers both ends of the range, which are not symmetric: 9223372036854775808 is refused without a
// sign but accepted with a minus.
TEST(ParseInt64Test, SignedDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1", 1},
      {"+2", 2},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"010", 10},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"one", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

// Only the first JSON value counts, so garbage after it is accepted. A body of null decodes to an
// empty request and then fails for its missing name. The pids 2147483648 and -2147483649 lie just
// outside the 32-bit range.
TEST(BindCreateClusterRequestTest, Texts) {
  const std::string required =
      "Key: 'CreateClusterRequest.Name' Error:Field validation for 'Name' failed on the "
      "'required' tag";
  struct Case {
    std::string body;
    std::string err;  // prefix of the error; empty for success
  } cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{}", required},
      {"null", required},
      {R"({"name":""})", required},
      {R"({"name":null})", required},
      {R"({"name":"a"})", ""},
      {R"({"name":"a"} trailing garbage)", ""},
      {R"({"NAME":"a","unknown":[1,2]})", ""},
      {R"({"name":)", "unexpected EOF"},
      {R"({"name" "a"})", "json: "},
      {R"([1])", "json: cannot unmarshal array"},
      {R"({"name":1})", "json: cannot unmarshal number"},
      {R"({"name":"a","hosts":"h"})", "json: cannot unmarshal string"},
      {R"({"name":"a","rules":{"pids":[2147483648]}})", "json: cannot unmarshal number 2147483648"},
      {R"({"name":"a","rules":{"pids":[-2147483649]}})", "json: cannot unmarshal number"},
      {R"({"name":"a","rules":{"pids":[1.5]}})", "json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    CreateClusterRequest req;
    Error err = BindCreateClusterRequest(c.body, req);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Text();
    } else {
      // ASSERT ends the test here, since the checks below need an error to look at.
      ASSERT_TRUE(err) << c.body;
      EXPECT_TRUE(err.Text().starts_with(c.err)) << c.body << ": " << err.Text();
      EXPECT_EQ(err.Kind(), ErrorKind::kInvalidInput) << c.body;
      // These two texts are compared in full; for the other rows only the beginning of the
      // decoder's message is fixed.
      if (c.err == required || c.err == "EOF") {
        EXPECT_EQ(err.Text(), c.err);
      }
    }
  }
}

// An unpaired high or low surrogate and the raw byte 0xFF each become U+FFFD, bytes EF BF BD. The
// valid pair d83d de00 must survive the repair as the single character U+1F600.
TEST(BindCreateClusterRequestTest, BadTextBecomesReplacementCharacters) {
  struct Case {
    std::string body;
    std::string name;
  } cases[] = {
      {R"({"name":"k8\ud800"})", "k8\xEF\xBF\xBD"},
      {R"({"name":"s1\udc00x"})", "s1\xEF\xBF\xBDx"},
      {R"({"name":"p\ud83d\ude00"})", "p\xF0\x9F\x98\x80"},
      {"{\"name\":\"k7\xff\"}", "k7\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    CreateClusterRequest req;
    Error err = BindCreateClusterRequest(c.body, req);
    ASSERT_FALSE(err) << c.body << ": " << err.Text();
    EXPECT_EQ(req.Name, c.name) << c.body;
  }
  // Keys match fields without regard to letter case, also through the two
  // characters whose case folds to an ASCII letter (U+017F long s, U+212A Kelvin).
  CreateClusterRequest folded;
  // The literal is split after \xAA because the following "e" would otherwise be read as one more
  // hex digit.
  ASSERT_FALSE(BindCreateClusterRequest(
      "{\"name\":\"a\",\"ho\xC5\xBFts\":[\"h\"],\"rules\":{\"cmd_line_rules\":"
      "[{\"arg_\xE2\x84\xAA"
      "eyword\":\"k\"}]}}",
      folded));
  EXPECT_EQ(folded.Hosts, std::vector<std::string>{"h"});
  EXPECT_EQ(folded.Rules, (model::Rule{{}, {{"", "k"}}}));
}

// Null hosts stay absent while [] is a present, empty list; null rules simply become an empty
// rule.
TEST(BindCreateClusterRequestTest, OptionalFields) {
  CreateClusterRequest req;
  ASSERT_FALSE(BindCreateClusterRequest(R"({"name":"n","hosts":null,"rules":null})", req));
  EXPECT_EQ(req.Description, "");
  EXPECT_FALSE(req.Hosts.has_value());
  EXPECT_EQ(req.Rules, model::Rule{});
  CreateClusterRequest given;
  ASSERT_FALSE(BindCreateClusterRequest(
      R"({"name":"n","description":"d","hosts":[],"rules":{"pids":[-1],"cmd_line_rules":[{"process_name":"p","arg_keyword":"k"}]}})",
      given));
  // An optional equals a plain vector only when it holds a value, so this also proves the list was
  // given.
  EXPECT_EQ(given.Hosts, std::vector<std::string>{});
  EXPECT_EQ(given.Rules, (model::Rule{{-1}, {{"p", "k"}}}));
}

// An update must tell a field to leave alone from one to set to empty, so null and empty values
// are checked separately.
TEST(BindUpdateClusterRequestTest, TellsNotGivenFromGiven) {
  UpdateClusterRequest none;
  ASSERT_FALSE(BindUpdateClusterRequest(
      R"({"name":null,"description":null,"hosts":null,"rules":null})", none));
  EXPECT_FALSE(none.Name || none.Description || none.Hosts || none.Rules);

  UpdateClusterRequest empty;
  ASSERT_FALSE(
      BindUpdateClusterRequest(R"({"name":"","description":"","hosts":[],"rules":{}})", empty));
  EXPECT_EQ(empty.Name, "");
  EXPECT_EQ(empty.Description, "");
  EXPECT_EQ(empty.Hosts, std::vector<std::string>{});
  EXPECT_EQ(empty.Rules, model::Rule{});

  UpdateClusterRequest bad;
  EXPECT_EQ(BindUpdateClusterRequest("", bad).Text(), "EOF");
  // A wrong element type inside a list fails the whole request.
  EXPECT_TRUE(BindUpdateClusterRequest(R"({"hosts":[1]})", bad));
}

}  // namespace
}  // namespace morla::handler
