/*
 * Pins the JSON form of the records in scan.h and system.h, as json::Encode and json::Decode
 * derive it from each record's JsonFields. Encoding is checked against literal text, so key order,
 * omitted members and escapes all count. Decoding is checked for round trips, number ranges, null
 * and key case. json::Decode returns an Error that is true on failure, so ASSERT_FALSE around it
 * means the text was accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/json/record.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"

namespace morla::protocol {
namespace {

TEST(ProtocolEncode, ScanRequestOmitsEmptyLists) {
  // "rule" is a plain Field and is written even when empty; the two lists inside it are OmitEmpty
  // and vanish.
  EXPECT_EQ(json::Encode(ScanRequest{}), R"({"rule":{}})");
  ScanRequest pids;
  pids.Rule.PIDs = {1234};
  EXPECT_EQ(json::Encode(pids), R"({"rule":{"pids":[1234]}})");
  ScanRequest rules;
  // The empty keyword of the first rule leaves out "arg_keyword", while "process_name" is written
  // regardless.
  rules.Rule.Processes = {{"java", ""}, {"nginx", "master"}};
  EXPECT_EQ(json::Encode(rules), R"({"rule":{"cmd_line_rules":[{"process_name":"java"},)"
                                 R"({"process_name":"nginx","arg_keyword":"master"}]}})");
}

TEST(ProtocolEncode, ProcessInfoKeepsNullApartFromEmptyList) {
  ProcessInfo p;
  p.PID = -5;
  p.Name = "a<b>&c";
  p.CPUPercent = 12.5;
  // Must be printed as a float: widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  p.MemoryPercent = 0.1f;
  p.CreateTime = 1700000000123;
  EXPECT_EQ(json::Encode(p),
            R"({"pid":-5,"name":"a\u003cb\u003e\u0026c","cmdline":"","cpu_percent":12.5,)"
            R"("memory_percent":0.1,"status":"","create_time":1700000000123,"connections":null})");
  // emplace() makes the optional hold an empty vector, which encodes as [] where an unset optional
  // gives null.
  p.Connections.emplace();
  EXPECT_NE(json::Encode(p).find(R"("connections":[])"), std::string::npos);

  ScanResponse none;
  EXPECT_EQ(json::Encode(none), R"({"processes":null})");
  ScanResponse empty;
  empty.Processes.emplace();
  EXPECT_EQ(json::Encode(empty), R"({"processes":[]})");
}

TEST(ProtocolDecode, ConnectionsRoundTripAsReceived) {
  struct Case {
    std::string in;
    std::string connections_out;
  };
  // A missing key ends up like an explicit null: the optional starts unset, and the field is still
  // written when encoding.
  for (const Case& c : {Case{R"({"pid":1,"connections":[]})", R"("connections":[])"},
                        Case{R"({"pid":1,"connections":null})", R"("connections":null)"},
                        Case{R"({"pid":1})", R"("connections":null)"}}) {
    ProcessInfo p;
    ASSERT_FALSE(json::Decode(c.in, p)) << c.in;
    EXPECT_NE(json::Encode(p).find(c.connections_out), std::string::npos) << c.in;
  }
}

TEST(ProtocolDecode, FullScanResponse) {
  // Keys stand in the order of JsonFields and numbers in the form the encoder writes, so the last
  // check can compare the encoded text with this one byte for byte.
  const std::string in =
      R"({"processes":[{"pid":42,"name":"java","cmdline":"java -jar x","cpu_percent":1.25,)"
      R"("memory_percent":3.5,"status":"running","create_time":1700000000000,"connections":)"
      R"([{"fd":7,"family":2,"type":1,"localaddr":{"ip":"10.0.0.5","port":8080},)"
      R"("remoteaddr":{"ip":"10.0.0.6","port":40000},"status":"ESTABLISHED"}]}]})";
  ScanResponse r;
  ASSERT_FALSE(json::Decode(in, r));
  ASSERT_TRUE(r.Processes.has_value());
  ASSERT_EQ(r.Processes->size(), 1u);
  const ProcessInfo& p = r.Processes->front();
  EXPECT_EQ(p.PID, 42);
  // 3.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(p.MemoryPercent, 3.5f);
  ASSERT_TRUE(p.Connections.has_value());
  const ConnectionInfo& c = p.Connections->front();
  EXPECT_EQ(c.FD, 7u);
  EXPECT_EQ(c.Laddr, (Addr{"10.0.0.5", 8080}));
  EXPECT_EQ(c.Raddr, (Addr{"10.0.0.6", 40000}));
  EXPECT_EQ(c.Status, "ESTABLISHED");
  EXPECT_EQ(json::Encode(r), in);
}

TEST(ProtocolDecode, WidthsAndTypesAreExact) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Limits are tried on both sides: 2147483647 fits the int32 pid and 2147483648 does not;
  // 4294967295 fits a uint32 and 4294967296 does not. An integer field refuses 1e2 although its
  // value is whole. 1e39 is too large for the float memory_percent, while the double cpu_percent
  // takes 1e300. The last case shows that keys in another case match and unknown keys are skipped.
  const Case cases[] = {
      {R"({"pid":2147483647})", true},
      {R"({"pid":2147483648})", false},
      {R"({"pid":-2147483649})", false},
      {R"({"pid":1.5})", false},
      {R"({"pid":1e2})", false},
      {R"({"pid":"1"})", false},
      {R"({"create_time":9223372036854775807})", true},
      {R"({"create_time":9223372036854775808})", false},
      {R"({"memory_percent":1e39})", false},
      {R"({"memory_percent":3})", true},
      {R"({"cpu_percent":1e300})", true},
      {R"({"connections":[{"fd":-1}]})", false},
      {R"({"connections":[{"fd":4294967295}]})", true},
      {R"({"connections":[{"localaddr":{"port":4294967296}}]})", false},
      {R"({"connections":{}})", false},
      {R"({"PID":7,"Name":"x","unknown":[1,2]})", true},
  };
  for (const Case& c : cases) {
    ProcessInfo p;
    EXPECT_EQ(!json::Decode(c.in, p), c.ok) << c.in;
  }
}

TEST(ProtocolDecode, NullAndCaseInsensitiveKeys) {
  OSInfoResponse os{"h", "o", "a", 3};
  ASSERT_FALSE(json::Decode("null", os));
  EXPECT_EQ(os, (OSInfoResponse{"h", "o", "a", 3}));  // null leaves the record as it was

  OSInfoResponse fresh;
  ASSERT_FALSE(
      json::Decode(R"({"HostName":"node-7","OS":"linux","arch":"amd64","CPUS":16})", fresh));
  EXPECT_EQ(fresh, (OSInfoResponse{"node-7", "linux", "amd64", 16}));

  HeartbeatRequest hb;
  ASSERT_FALSE(json::Decode(R"({"timestamp":17,"client_id":"agent-1","load":null})", hb));
  // The null load leaves the field at its initial 0.
  EXPECT_EQ(hb, (HeartbeatRequest{17, "agent-1", 0}));
  // A number in quotes is not converted; only the error is checked here, not what hb holds
  // afterwards.
  EXPECT_TRUE(json::Decode(R"({"timestamp":"17"})", hb));
  EXPECT_EQ(json::Encode(HeartbeatRequest{1, "c", 2}),
            R"({"timestamp":1,"client_id":"c","load":2})");
}

}  // namespace
}  // namespace morla::protocol
