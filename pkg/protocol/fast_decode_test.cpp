/*
 * Holds the fast decoder to its reference: a text it takes must give the same record, and a text
 * it refuses must leave the record untouched. The table cases and the seed files also go through
 * fuzz::RunDecodeDiff, which aborts the process on a difference instead of failing one test. The
 * remaining tests cover records that already hold values, the stricter end of text for params, and
 * the callers in pkg/rpc, where a refusal must still end in the reference's result or error text.
 */
#include "pkg/protocol/fast_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/simulated_scan.h"
#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/protocol/fuzz/decode_diff.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/router.h"

namespace morla::protocol {
namespace {

// Decodes as an answer is decoded without the fast path: first value only, UTF-8 repaired, depth
// limited. The Error is false on success, hence ASSERT_FALSE around the calls.
Error Reference(std::string_view text, ScanResponse& out) {
  return json::DecodeFirstStreaming(text, out, &json::AppendRepairedUtf8, rpc::kMaxJsonDepth);
}

TEST(FastDecode, SimulatedScanTakesTheFastPathWithTheSameRecords) {
  const ScanResponse want = bench::SimulatedScan(3, 1000);
  // As it arrives: the rest of the message follows the result.
  const std::string text = json::Encode(want) + ",\"id\":17}";
  ScanResponse fast;
  // Must be true: a refusal would still give right records through the reference, but by the slow
  // path.
  ASSERT_TRUE(TryFastDecodeAnswer(text, fast));
  ScanResponse ref;
  ASSERT_FALSE(Reference(text, ref));
  EXPECT_EQ(fast, want);
  EXPECT_EQ(fast, ref);
  // The texts are compared as well because == holds between 0.0 and -0.0, which encode
  // differently.
  EXPECT_EQ(json::Encode(fast), json::Encode(ref));
}

// Each case: a scan result text and whether the fast path may take it. The
// differential check runs on every case either way.
struct ScanCase {
  const char* name;
  std::string text;
  // The exact outcome expected: refusing a text marked true fails the test just as taking one
  // marked false does.
  bool fast;
};

TEST(FastDecode, ScanResultsTakenOnlyWhereTheReferenceAgrees) {
  // One connection with all fields of ConnectionInfo, spliced into the plain case below.
  const std::string conn = R"({"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.1","port":80},)"
                           R"("remoteaddr":{"ip":"10.0.0.2","port":5000},"status":"ESTABLISHED"})";
  const ScanCase cases[] = {
      {"plain", R"({"processes":[{"pid":1,"name":"a","connections":[)" + conn + "]}]}", true},
      {"null list", R"({"processes":null})", true},
      {"empty list, the message's end behind", R"({"processes":[]}})", true},
      {"other members behind", R"({"processes":[]},"id":"x"})", true},
      // The scanner wants the last bracket of the text to close the value: this goes the
      // long way, with the same result.
      {"junk behind", R"({"processes":[]} trailing junk)", false},
      {"null element", R"({"processes":[null,{"pid":2}]})", true},
      {"null fields", R"({"processes":[{"pid":null,"name":null,"connections":null}]})", true},
      {"fields in any order", R"({"processes":[{"name":"x","pid":9,"cpu_percent":1}]})", true},
      {"escaped strings", R"({"processes":[{"name":"a\"b\\c\u00e9\ud83d\ude00\u0000"}]})", true},
      {"numbers",
       R"({"processes":[{"cpu_percent":-1.5e-3,"memory_percent":0.1,)"
       R"("create_time":-9223372036854775808}]})",
       true},
      {"white space", " \t\n{ \"processes\" : [ { \"pid\" : 4 } ] }\r\n", true},
      {"key ignoring case", R"({"Processes":[]})", false},
      {"long s folds to s", "{\"proce\xC5\xBFses\":[]}", false},
      {"repeated key", R"({"processes":[],"processes":null})", false},
      {"repeated field", R"({"processes":[{"pid":1,"pid":2}]})", false},
      {"unknown key", R"({"processes":[],"extra":1})", false},
      {"escaped key", R"({"proc\u0065sses":[]})", false},
      {"invalid UTF-8", "{\"processes\":[{\"name\":\"\xff\"}]}", false},
      {"lone surrogate", R"({"processes":[{"name":"\udc00"}]})", false},
      {"fraction for an integer", R"({"processes":[{"pid":1.0}]})", false},
      {"pid out of range", R"({"processes":[{"pid":2147483648}]})", false},
      {"negative port", R"({"processes":[{"connections":[{"localaddr":{"port":-1}}]}]})", false},
      {"negative zero", R"({"processes":[{"pid":-0,"cpu_percent":-0}]})", false},
      {"float out of range", R"({"processes":[{"memory_percent":1e39}]})", false},
      {"huge exponent", R"({"processes":[{"cpu_percent":1e99999}]})", false},
      {"leading zero", R"({"processes":[{"pid":01}]})", false},
      {"string for a number", R"({"processes":[{"pid":"1"}]})", false},
      {"list for a record", R"({"processes":[[1]]})", false},
      {"null result", "null", false},
      {"array result", "[]", false},
      {"unterminated", R"({"processes":[{"pid":1})", false},
      {"missing comma", R"({"processes":[{"pid":1 "name":"a"}]})", false},
      {"bad literal", R"({"processes":[{"name":nul}]})", false},
      {"control character", "{\"processes\":[{\"name\":\"a\x01\"}]}", false},
      {"empty", "", false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanResponse fast;
    const bool taken = TryFastDecodeAnswer(c.text, fast);
    EXPECT_EQ(taken, c.fast);
    if (taken) {
      ScanResponse ref;
      // A failure here returns from the whole test, so later cases do not run.
      ASSERT_FALSE(Reference(c.text, ref));
      EXPECT_EQ(json::Encode(fast), json::Encode(ref));
    } else {
      // The record began as a default one, so nothing read before the refusal may show. In "pid
      // out of range" the decoder is already inside the first process when it meets the bad
      // number.
      EXPECT_EQ(fast, ScanResponse{});
    }
    // Adds what the checks above cannot see: it starts from records that already hold values and
    // also tries the text as an os_info result and as heartbeat params.
    fuzz::RunDecodeDiff(c.text);
  }
}

TEST(FastDecode, FieldsTheTextLeavesOutKeepTheirValues) {
  OSInfoResponse info{"h", "linux", "amd64", 4};
  // Hostname and Arch are absent and keep "h" and "amd64"; a null counts as left out, so CPUs
  // stays 4 and only OS changes.
  ASSERT_TRUE(TryFastDecodeAnswer(R"({"os":"freebsd","cpus":null})", info));
  EXPECT_EQ(info, (OSInfoResponse{"h", "freebsd", "amd64", 4}));
}

TEST(FastDecode, HeartbeatParamsAreTheWholeText) {
  HeartbeatRequest hb;
  ASSERT_TRUE(TryFastDecodeParams(R"({"client_id":"c","load":2,"timestamp":99})", hb));
  // The initializer follows the order of the fields in the struct (Timestamp, ClientID, Load), not
  // that of the keys in the text.
  EXPECT_EQ(hb, (HeartbeatRequest{99, "c", 2}));
  HeartbeatRequest untouched;
  // Behind an answer, a stray bracket such as the one in the second text is ignored; params allow
  // nothing but white space after the value, so both texts are refused.
  EXPECT_FALSE(TryFastDecodeParams(R"({"load":2} {"load":3})", untouched));
  EXPECT_FALSE(TryFastDecodeParams(R"({"load":2}})", untouched));
  EXPECT_EQ(untouched, HeartbeatRequest{});
}

// The call and request paths use the fast decoder and keep the reference's error texts.
TEST(FastDecode, DecodeAnswerAndParamsGiveTheReferenceResults) {
  const std::string good = R"({"hostname":"h","os":"linux","arch":"arm64","cpus":8})";
  // 1.5 does not fit the integer field cpus, so the fast path refuses and the error comes from the
  // reference.
  const std::string bad = R"({"hostname":"h","cpus":1.5})";
  // Builds an answer whose result is kept as text, with no tree set.
  auto shared = [](const std::string& s) {
    rpc::RpcConnection::Answer a;
    a.text = rpc::SharedText{nullptr, s};
    return a;
  };
  OSInfoResponse info;
  EXPECT_FALSE(rpc::DecodeAnswer(shared(good), info));
  EXPECT_EQ(info, (OSInfoResponse{"h", "linux", "arm64", 8}));
  OSInfoResponse via_fast, via_ref;
  Error fast_err = rpc::DecodeAnswer(shared(bad), via_fast);
  Error ref_err =
      json::DecodeFirstStreaming(bad, via_ref, &json::AppendRepairedUtf8, rpc::kMaxJsonDepth);
  // Checked before the texts, since two calls that both succeeded could also have equal texts.
  ASSERT_TRUE(fast_err);
  EXPECT_EQ(fast_err.Text(), ref_err.Text());

  rpc::RpcRequest req;
  req.params = R"({"client_id":"c","load":"x","timestamp":1})";
  auto decoded = rpc::DecodeParams<HeartbeatRequest>(req);
  ASSERT_TRUE(decoded.err);
  HeartbeatRequest hb;
  // The message is a fixed prefix plus what json::Decode says of the same params; hb serves only
  // to obtain that text.
  EXPECT_EQ(decoded.err->message, "invalid params: " + json::Decode(*req.params, hb).Text());
  req.params = R"({"client_id":"c","load":3,"timestamp":1})";
  decoded = rpc::DecodeParams<HeartbeatRequest>(req);
  ASSERT_TRUE(decoded.value);
  EXPECT_EQ(*decoded.value, (HeartbeatRequest{1, "c", 3}));
}

// The fuzz target's seeds and every input that once showed a difference.
TEST(FastDecode, FuzzSeedsDecodeTheSameBothWays) {
  // The build defines this macro as the path of the seed directory.
  const std::filesystem::path dir = MORLA_FAST_DECODE_SEEDS;
  // Stops here with the path shown; directory_iterator would throw on a missing directory.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::RunDecodeDiff(bytes);
    ++n;
  }
  // An empty or misplaced directory would otherwise pass without comparing anything.
  EXPECT_GT(n, 10);
  // A fast path that refused everything would agree with the reference trivially, so at least one
  // decode must have been taken.
  EXPECT_GT(fuzz::FastDecodesTaken(), 0u);
}

}  // namespace
}  // namespace morla::protocol
