/*
 * Tests the options code through its public functions: command lines go through Parse, YAML goes
 * through ApplyYaml or a temporary ConfigFile, and the outcome is compared with expected values or
 * messages. The error tests are tables, so a new case is one more row. Two further tests cover
 * Backoff and the host functions. The tests share no state, as each builds its own options and
 * files.
 */
#include "cli/agent/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/agent/backoff.h"
#include "cli/agent/host_info.h"

namespace morla::agent {
namespace {

using std::chrono::milliseconds;

// Adds the program name in front, as ParseOptions starts reading at argv[1]. The result outlives
// args because AgentOptions holds strings of its own.
Result<ParsedOptions> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "morla-agent");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

// A YAML file that lives as long as the object.
struct ConfigFile {
  explicit ConfigFile(const std::string& text) {
    char tmpl[] = "/tmp/morla-agent-config-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Copied only after mkstemp, which writes the chosen name over the X's in tmpl.
    path = tmpl;
    ::close(fd);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a test opens the path.
    std::ofstream(path) << text;
  }
  ~ConfigFile() { std::remove(path.c_str()); }
  std::string path;
};

// Pins the defaults. An empty command line also passes through CheckOptions, so the defaults have
// to be valid as a set.
TEST(ParseOptions, DefaultsWithoutFlags) {
  auto r = Parse({});
  ASSERT_FALSE(r.err) << r.err.Text();
  const AgentOptions& o = r.value.options;
  EXPECT_EQ(o.server_host, "127.0.0.1");
  EXPECT_EQ(o.server_port, 7071);
  EXPECT_EQ(o.client_id, "");
  EXPECT_EQ(o.heartbeat_interval, milliseconds(10'000));
  EXPECT_EQ(o.reconnect_min, milliseconds(1'000));
  EXPECT_EQ(o.reconnect_max, milliseconds(30'000));
  EXPECT_EQ(o.proc_root, "/proc");
  EXPECT_FALSE(r.value.help);
}

// Mixes "--flag value" and "--flag=value" in one call. The durations cover three spellings: 500ms,
// a plain 0.25 that means seconds and gives 250 ms, and 2m that gives 120000 ms.
TEST(ParseOptions, FlagsInBothFormsAndHelp) {
  auto r = Parse({"--host", "10.0.0.1", "--port=7100", "--client-id", "web-01",
                  "--heartbeat-interval=500ms", "--reconnect-min", "0.25", "--reconnect-max=2m",
                  "--proc-root", "/host/proc", "--log-level=debug"});
  ASSERT_FALSE(r.err) << r.err.Text();
  const AgentOptions& o = r.value.options;
  EXPECT_EQ(o.server_host, "10.0.0.1");
  EXPECT_EQ(o.server_port, 7100);
  EXPECT_EQ(o.client_id, "web-01");
  EXPECT_EQ(o.heartbeat_interval, milliseconds(500));
  EXPECT_EQ(o.reconnect_min, milliseconds(250));
  EXPECT_EQ(o.reconnect_max, milliseconds(120'000));
  EXPECT_EQ(o.proc_root, "/host/proc");
  EXPECT_EQ(o.log_level, "debug");

  // The 1 is consumed as the value of --port, so -h is still seen as an argument of its own.
  EXPECT_TRUE(Parse({"--port", "1", "-h"}).value.help);
  EXPECT_TRUE(Parse({"--help"}).value.help);
  // --version stands alone like --help: flags before it are not checked.
  for (auto args : {std::vector<const char*>{"--version"},
                    std::vector<const char*>{"--port", "0", "--version"}}) {
    auto v = Parse(args);
    ASSERT_FALSE(v.err) << v.err.Text();
    EXPECT_TRUE(v.value.version);
    EXPECT_FALSE(v.value.help);
  }
  EXPECT_FALSE(Parse({}).value.version);
  // The help text is not generated from the parser, so a flag could be missing from it unnoticed.
  EXPECT_NE(HelpText("morla-agent").find("--version"), std::string::npos);
  EXPECT_NE(HelpText("morla-agent").find("--heartbeat-interval"), std::string::npos);
}

// The rows fail at different stages: splitting the arguments, reading a value, opening the config
// file and the final check of the merged options. "--host --port 1" shows that an argument
// starting with "--" is not taken as a value.
TEST(ParseOptions, RejectsBadInputWithAClearMessage) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--port", "0"}, "server port must be between 1 and 65535"},
      {{"--port", "70000"}, "server port must be between 1 and 65535"},
      {{"--port", "7a"}, "--port: invalid port \"7a\""},
      {{"--host"}, "flag --host needs a value"},
      {{"--host", "--port", "1"}, "flag --host needs a value"},
      {{"--bogus", "1"}, "unknown flag --bogus (see --help)"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--heartbeat-interval", "0s"}, "heartbeat interval must be positive"},
      {{"--heartbeat-interval", "10 s"}, "--heartbeat-interval: invalid duration \"10 s\""},
      {{"--reconnect-min", "5s", "--reconnect-max", "1s"},
       "reconnect maximum delay must not be below the minimum delay"},
      {{"--log-level", "loud"}, "log level must be one of debug, info, warn, error"},
      {{"--config", "/nonexistent/agent.yaml"}, "cannot read config file /nonexistent/agent.yaml"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    ASSERT_TRUE(r.err) << c.message;
    // Compares only as many characters as the row gives, since the duration message goes on with a
    // hint about the units.
    EXPECT_EQ(r.err.Text().substr(0, std::string(c.message).size()), c.message);
  }
}

// The port is 7200 in the file and 7300 in a flag that stands before -c, so applying both in
// command-line order would give 7200 and fail.
TEST(ParseOptions, ConfigFileThenFlagsOverride) {
  ConfigFile file(R"(
server:
  host: 10.1.2.3
  port: 7200
clientId: db-07
heartbeatInterval: 2s
reconnect:
  minDelay: 100ms
  maxDelay: 5s
procRoot: /host/proc
log:
  level: warn
)");
  auto r = Parse({"--port", "7300", "-c", file.path.c_str()});
  ASSERT_FALSE(r.err) << r.err.Text();
  const AgentOptions& o = r.value.options;
  EXPECT_EQ(o.server_host, "10.1.2.3");
  EXPECT_EQ(o.server_port, 7300);  // the flag wins, wherever --config stands
  EXPECT_EQ(o.client_id, "db-07");
  EXPECT_EQ(o.heartbeat_interval, milliseconds(2'000));
  EXPECT_EQ(o.reconnect_min, milliseconds(100));
  EXPECT_EQ(o.reconnect_max, milliseconds(5'000));
  EXPECT_EQ(o.proc_root, "/host/proc");
  EXPECT_EQ(o.log_level, "warn");
}

// Calls ApplyYaml directly, so the messages carry no "config file" prefix and no CheckOptions
// follows.
TEST(ApplyYaml, ErrorsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"server:\n  hots: x\n", "unknown key \"server.hots\""},
      {"server: 10.0.0.1\n", "server: expected a mapping"},
      {"server:\n  port: abc\n", "server.port: invalid port \"abc\""},
      {"heartbeatInterval: [1, 2]\n", "heartbeatInterval: expected a single value"},
      {"heartbeatInterval: soon\n", "heartbeatInterval: invalid duration \"soon\""},
      {"- a\n- b\n", "expected a mapping at the top level"},
  };
  for (const auto& c : cases) {
    // Each row gets fresh options, since ApplyYaml keeps what it set before an error.
    AgentOptions o;
    Error e = ApplyYaml(c.yaml, o);
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_EQ(e.Text().substr(0, std::string(c.message).size()), c.message) << e.Text();
  }
  AgentOptions o;
  EXPECT_TRUE(ApplyYaml("server: [unclosed\n", o));  // a syntax error is reported, not thrown
  EXPECT_FALSE(ApplyYaml("", o));
  EXPECT_FALSE(ApplyYaml("server:\n", o));  // an empty section changes nothing
  // Holds after all three calls above: the syntax error is found before a key is applied.
  EXPECT_EQ(o.server_host, "127.0.0.1");
}

// The ceiling doubles from 100 to 800; the next step would be 1600 and is held at the cap of 1000.
// Because of the jitter, a delay is only required to lie between half the ceiling and the ceiling.
TEST(Backoff, DoublesUpToTheCapWithJitterAndResets) {
  Backoff b(milliseconds(100), milliseconds(1'000), 42);
  std::int64_t ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000};
  for (std::int64_t ceiling : ceilings) {
    auto d = b.Next().count();
    EXPECT_GE(d, ceiling / 2);
    EXPECT_LE(d, ceiling);
  }
  b.Reset();
  // Without the reset the ceiling would still be 1000 and the delay at least 500.
  EXPECT_LE(b.Next().count(), 100);
  // Two agents with different seeds do not wait the same times.
  Backoff x(milliseconds(1'000), milliseconds(60'000), 1),
      y(milliseconds(1'000), milliseconds(60'000), 2);
  bool differ = false;
  // Compares eight pairs, because a single pair could be equal by chance.
  for (int i = 0; i < 8; ++i) differ |= x.Next() != y.Next();
  EXPECT_TRUE(differ);
}

// Some machine names are translated, while riscv64 comes back as it is. Values that depend on the
// test machine are checked only loosely.
TEST(HostInfo, ArchNamesAndLoad) {
  EXPECT_EQ(ArchName("x86_64"), "amd64");
  EXPECT_EQ(ArchName("aarch64"), "arm64");
  EXPECT_EQ(ArchName("i686"), "386");
  EXPECT_EQ(ArchName("armv7l"), "arm");
  EXPECT_EQ(ArchName("riscv64"), "riscv64");
  EXPECT_FALSE(MachineArch().empty());
  EXPECT_FALSE(HostName().empty());
  EXPECT_GE(CpuCount(), 1);
  // Reads a fixture directory, so the expected 52 does not depend on the machine's load; a missing
  // directory gives -1. The path is joined by literal concatenation, with no slash added here.
  EXPECT_EQ(LoadTimes100(MORLA_SOURCE_ROOT "cli/agent/testdata/proc"), 52);
  EXPECT_EQ(LoadTimes100("/nonexistent"), -1);
}

}  // namespace
}  // namespace morla::agent

namespace morla::agent {
namespace {

// Runs host lists from a flag or a file through ParseOptions and then Servers(). A row with a
// non-empty error must fail to parse; otherwise want lists the servers in order.
TEST(ParseOptions, SeveralServers) {
  struct Case {
    std::vector<const char*> args;
    std::string yaml;
    std::vector<ServerAddress> want;
    std::string error;
  };
  // "::1" has to stay a bare address and take port 9000, while "[::1]:7073" loses its brackets and
  // keeps its own port. A port out of range and one that is not a number share one message.
  const std::vector<Case> cases = {
      {{"--host", "10.0.0.1"}, "", {{"10.0.0.1", 7071}}, ""},
      {{"--host", "::1", "--port", "9000"}, "", {{"::1", 9000}}, ""},
      {{"--host", "a, b:7072 ,[::1]:7073", "--port", "7000"},
       "",
       {{"a", 7000}, {"b", 7072}, {"::1", 7073}},
       ""},
      {{}, "server:\n  host: [a, 'b:9']\n", {{"a", 7071}, {"b", 9}}, ""},
      {{"--host", "a,,b"}, "", {}, "server host must not be empty"},
      {{"--host", "a:0"}, "", {}, "port must be between 1 and 65535"},
      {{"--host", "a:x"}, "", {}, "port must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    // Declared outside the if, so that the file still exists when Parse reads it.
    std::unique_ptr<ConfigFile> file;
    if (!c.yaml.empty()) {
      file = std::make_unique<ConfigFile>(c.yaml);
      args.push_back("--config");
      args.push_back(file->path.c_str());
    }
    auto r = Parse(args);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.err) << c.error;
      // Searches inside the message, since a port error begins with the entry it is about, such as
      // "a:0".
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    auto servers = r.value.options.Servers();
    ASSERT_FALSE(servers.err) << servers.err.Text();
    EXPECT_EQ(servers.value, c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace morla::agent
