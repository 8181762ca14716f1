// GET /api/agents of the real morla-server: the status of each connected
// agent (what it said about its system, when it connected, its last heartbeat
// and load), ordered by address, gone with the agent; /api/clients unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "tests/agent/io_runner.h"
#include "tests/agent/test_agent.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

// Hands the test a running server, or null when its creation fails, which the caller's ASSERT_TRUE
// turns into the end of the test. The log level is set before StartServing, so the server starts
// with it.
std::unique_ptr<TestServer> Started() {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  if (s.err) return nullptr;
  s.value->config.log_level = "info";
  Error err = s.value->StartServing(TestServer::AgentListener::kRequired);
  EXPECT_FALSE(err) << err.Text();
  return std::move(s.value);
}

// Hands back a copy of the "data" array, which outlives the parsed document. A failed request is
// recorded and gives an empty array, so the polling loop below simply asks again.
json::array Agents(const TestServer& s) {
  auto r = HttpGet(s.config.server_port, "/api/agents");
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.err) return {};
  EXPECT_EQ(r.value.status, 200) << r.value.body;
  EXPECT_EQ(r.value.Header("content-type"), "application/json; charset=utf-8");
  json::value v = json::parse(r.value.body);
  return v.as_object().at("data").as_array();
}

// Seconds since the epoch of an RFC 3339 time with a "Z" or numeric offset.
std::int64_t EpochOf(std::string_view text) {
  std::tm tm{};
  // The first 19 characters hold the date and the time down to the second; a fraction after them
  // is left out of the result.
  std::string head(text.substr(0, 19));
  EXPECT_NE(strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  // timegm takes the fields as UTC. mktime would apply the time zone of the machine and shift the
  // result.
  std::int64_t t = timegm(&tm);
  // The search starts behind the seconds, so that the hyphens of the date are not taken for the
  // sign of an offset.
  std::size_t zone = text.find_first_of("Z+-", 19);
  EXPECT_NE(zone, std::string_view::npos) << text;
  if (zone != std::string_view::npos && text[zone] != 'Z') {
    int sign = text[zone] == '-' ? -1 : 1;
    int hours = std::stoi(std::string(text.substr(zone + 1, 2)));
    int minutes = std::stoi(std::string(text.substr(zone + 4, 2)));
    // Local time minus the offset is UTC: 12:00:00+02:00 loses 7200 seconds and becomes 10:00:00,
    // while -05:30 adds 19800.
    t -= sign * (hours * 3600 + minutes * 60);
  }
  return t;
}

// Two minutes either way, both ends included, leave room for a slow run without letting a wrong
// time zone through.
bool Near(std::string_view time, std::int64_t now) {
  std::int64_t t = EpochOf(time);
  return t >= now - 120 && t <= now + 120;
}

TEST(AgentsApiTest, StatusOfEachConnectedAgent) {
  auto s = Started();
  ASSERT_TRUE(s);
  // Without agents the data is an empty array, not null.
  EXPECT_EQ(HttpGet(s->config.server_port, "/api/agents").value.body, R"({"data":[]})");

  IoRunner io;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), s->config.rpc_port);
  // Dialled in reverse order: the list is ordered by address, not by arrival.
  auto b = io.Run(TestAgent::Dial("127.0.0.12", server));
  ASSERT_FALSE(b.err) << b.err.Text();
  auto a = io.Run(TestAgent::Dial("127.0.0.3", server));
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: " + a.value->LocalAddress()));
  ASSERT_TRUE(s->process->WaitForOutput("Client connected: " + b.value->LocalAddress()));
  // Both have answered system.os_info.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The log lines above tell of the connections alone; a cpus value of 4 shows that the agent's
  // own answer has reached the list.
  for (;;) {
    json::array got = Agents(*s);
    if (got.size() == 2 && got[0].as_object().at("cpus").as_int64() == 4 &&
        got[1].as_object().at("cpus").as_int64() == 4) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << json::serialize(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Just the first agent sends a heartbeat, so that the next list holds one row with a load and
  // one without.
  Error hb = io.Run(a.value->Heartbeat({42, "agent-a", 7}, true));
  ASSERT_FALSE(hb) << hb.Text();
  // Taken after the heartbeat, so both the connect times and the heartbeat lie shortly before it.
  const std::int64_t now = std::time(nullptr);

  json::array list = Agents(*s);
  ASSERT_EQ(list.size(), 2u) << json::serialize(list);
  // The expected row at the same index of the list. The load is compared when heartbeat is set;
  // the 0 of the other row is a filler.
  struct Want {
    std::string address;
    std::string host;
    bool heartbeat;
    std::int64_t load;
  };
  const Want want[] = {{a.value->LocalAddress(), "127.0.0.3", true, 7},
                       {b.value->LocalAddress(), "127.0.0.12", false, 0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].address);
    const json::object& o = list[i].as_object();
    EXPECT_EQ(o.at("address").as_string(), want[i].address);
    EXPECT_EQ(o.at("host").as_string(), want[i].host);
    EXPECT_EQ(o.at("hostname").as_string(), "test-agent");
    EXPECT_EQ(o.at("os").as_string(), "linux");
    EXPECT_EQ(o.at("arch").as_string(), "amd64");
    EXPECT_EQ(o.at("cpus").as_int64(), 4);
    EXPECT_TRUE(Near(o.at("connectedSince").as_string(), now)) << o.at("connectedSince");
    if (want[i].heartbeat) {
      EXPECT_TRUE(Near(o.at("lastHeartbeat").as_string(), now)) << o.at("lastHeartbeat");
      EXPECT_EQ(o.at("load").as_int64(), want[i].load);
    } else {
      // Null tells "no heartbeat yet" apart from a reported load of 0.
      EXPECT_TRUE(o.at("lastHeartbeat").is_null());
      EXPECT_TRUE(o.at("load").is_null());
    }
  }

  // A later heartbeat replaces the load; the old list keeps its byte shape.
  hb = io.Run(b.value->Heartbeat({43, "agent-b", 9}, true));
  ASSERT_FALSE(hb) << hb.Text();
  list = Agents(*s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].as_object().at("load").as_int64(), 9);
  auto clients = HttpGet(s->config.server_port, "/api/clients");
  ASSERT_FALSE(clients.err);
  // Either order passes here, unlike in /api/agents, and the entries are hosts without a port.
  EXPECT_TRUE(clients.value.body == R"({"data":["127.0.0.3","127.0.0.12"]})" ||
              clients.value.body == R"({"data":["127.0.0.12","127.0.0.3"]})")
      << clients.value.body;

  // An agent that leaves leaves the list.
  a.value->Close();
  // Closing the agent's end does not show that the server has noticed; its own log line does, so
  // the list is read after it.
  ASSERT_TRUE(s->process->WaitForOutput("Client disconnected: " + a.value->LocalAddress()));
  list = Agents(*s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("host").as_string(), "127.0.0.12");
}

}  // namespace
}  // namespace morla::test
