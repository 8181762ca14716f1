/*
 * Checks how YAML text and files become a configuration record. Most cases are rows of tables: a
 * row holds a text and either a function that edits a default record into the expected one or a
 * fragment of the expected error, and one parameterized test body runs them. Because whole records
 * are compared, a successful row also shows that the settings it does not mention keep their
 * defaults. The tests of LoadConfig and InitConfig need real files, so they work in a temporary
 * directory and move the working directory of the process, which has to be put back afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "pkg/config/config.h"

namespace morla::config {
namespace {

// One row of the tables. With expect set the parse must succeed and error is ignored; with expect
// null the parse must fail and error must occur somewhere in its text.
struct DecodeCase {
  std::string name;
  std::string yaml;
  std::function<void(Config&)> expect;  // applied to an empty record; null means failure
  std::string error = {};               // expected part of the error text
};

// GoogleTest finds this overload through the argument's namespace and uses it to show a failing
// row by its name instead of as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own; each INSTANTIATE_TEST_SUITE_P below feeds another table into the
// same test.
class ParseConfigTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ParseConfigTest, Decodes) {
  const DecodeCase& c = GetParam();
  const Result<Config> r = ParseConfig(c.yaml);
  // An empty std::function converts to false, so a row given nullptr takes this branch.
  if (!c.expect) {
    ASSERT_TRUE(r.err) << "expected a failure";
    // A substring is enough, so a row may name just the line, or just the field and the reason.
    EXPECT_THAT(r.err.Text(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(r.value, Config{}) << "a failed load yields no values";
    return;
  }
  ASSERT_FALSE(r.err) << r.err.Text();
  // Starts with the defaults and not with zeros, for example HeaderTimeout 60 and MaxConnections
  // -1, so a row sets just what its text changes.
  Config expected;
  c.expect(expected);
  EXPECT_EQ(r.value, expected);
}

// Success with nothing changed. It must be a callable and not nullptr, which would mean that the
// row expects a failure.
const std::function<void(Config&)> kEmpty = [](Config&) {};

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseConfigTest,
    ::testing::Values(
        DecodeCase{"every_key",
                   "server:\n  host: 0.0.0.0\n  port: 8080\n  rpcPort: 7072\n"
                   "mysql:\n  user: morla\n  password: secret\n  host: db.local\n  port: 3306\n"
                   "  dbname: ops\nagent:\n  host: 10.0.0.5\n  port: 9000\n"
                   "workflowLogDir: /var/log/wf\nlog:\n  level: debug\n",
                   [](Config& c) {
                     // Despite the row's name the text holds only the basic keys; limits, TLS,
                     // authentication and cluster settings have rows of their own.
                     c.Server.Host = "0.0.0.0";
                     c.Server.Port = 8080;
                     c.Server.RpcPort = 7072;
                     // Five values fill the first five members in order of declaration, and the
                     // three time limits after them keep their defaults. A new member placed
                     // before DBName would shift this list.
                     c.MySQL = {"morla", "secret", "db.local", 3306, "ops"};
                     c.Agent.Host = "10.0.0.5";
                     c.Agent.Port = 9000;
                     c.WorkflowLogDir = "/var/log/wf";
                     c.Log.Level = "debug";
                   }},
        DecodeCase{"empty_file", "", kEmpty},
        DecodeCase{"only_comments", "# nothing here\n   # still nothing\n", kEmpty},
        DecodeCase{"null_document", "~\n", kEmpty},
        DecodeCase{"one_flow_section", "server: {port: 8080}\n",
                   [](Config& c) { c.Server.Port = 8080; }},
        DecodeCase{"unknown_keys_at_any_depth",
                   "server:\n  timeout: 5s\n  port: 1\n  tls: {cert: x}\nextra:\n  deep: [1, 2]\n"
                   "other: true\n",
                   [](Config& c) { c.Server.Port = 1; }},
        DecodeCase{"keys_match_exactly",
                   "server:\n  rpcport: 9\n  RpcPort: 8\nmysql:\n  dbName: x\nServer:\n  port: 3\n"
                   "workflowlogdir: /x\n",
                   kEmpty},
        DecodeCase{"null_values_leave_zero",
                   "server:\n  host: ~\n  port: null\nmysql:\n  user:\n  port: Null\n"
                   "workflowLogDir: null\nlog:\nagent: ~\n",
                   kEmpty},
        DecodeCase{"later_duplicate_wins",
                   "server:\n  port: 1\n  port: 2\nmysql:\n  user: a\n  user: b\n"
                   "workflowLogDir: /a\nworkflowLogDir: /b\n",
                   [](Config& c) {
                     // The last value of a repeated key counts, both inside a section and at the
                     // top level.
                     c.Server.Port = 2;
                     c.MySQL.User = "b";
                     c.WorkflowLogDir = "/b";
                   }},
        DecodeCase{"later_null_resets", "mysql:\n  user: a\n  user: ~\n  port: 5\n  port:\n",
                   kEmpty},
        DecodeCase{"repeated_section_adds_fields", "server: {port: 1}\nserver: {host: h}\n",
                   [](Config& c) {
                     // A section given twice is merged field by field instead of replaced: the
                     // second one sets host and leaves port 1 from the first.
                     c.Server.Host = "h";
                     c.Server.Port = 1;
                   }},
        DecodeCase{"text_takes_literal_scalar",
                   "mysql:\n  dbname: 0123\n  password: 000123\n  user: true\n  host: 1.50\n"
                   "agent:\n  host: 0x10\n",
                   [](Config& c) {
                     // Text fields take a plain scalar as it is written. Going through a number
                     // would lose characters: 000123 would become 123, and 1.50 would become 1.5.
                     c.MySQL.DBName = "0123";
                     c.MySQL.Password = "000123";
                     c.MySQL.User = "true";
                     c.MySQL.Host = "1.50";
                     c.Agent.Host = "0x10";
                   }},
        DecodeCase{"quoted_text",
                   "mysql:\n  password: \"p@ss: w#rd\"\n  user: 'it''s'\n  dbname: \"null\"\n",
                   [](Config& c) {
                     // Inside the quotes the colon and space do not separate a key from a value,
                     // as they would in plain text.
                     c.MySQL.Password = "p@ss: w#rd";
                     // In single quotes a doubled quote stands for one.
                     c.MySQL.User = "it's";
                     // The quotes make this a text of four letters; a bare null would leave the
                     // name empty.
                     c.MySQL.DBName = "null";
                   }},
        DecodeCase{"integer_forms",
                   "server:\n  port: +8080\n  rpcPort: -1\nagent:\n  port: 0x1F\nmysql:\n"
                   "  port: 0123\n",
                   [](Config& c) {
                     c.Server.Port = 8080;
                     // A port is taken with its sign, unlike rpc.callTimeout, which refuses -1 in
                     // the row negative_limit.
                     c.Server.RpcPort = -1;
                     // Hexadecimal is understood, 0x1F = 31, but a leading zero does not mean
                     // octal: 0123 below gives 123 and not 83.
                     c.Agent.Port = 31;
                     c.MySQL.Port = 123;
                   }},
        DecodeCase{"integer_limits",
                   "server:\n  port: 9223372036854775807\n  rpcPort: -9223372036854775808\n",
                   [](Config& c) {
                     // The largest and smallest 64-bit values still fit; integer_overflow goes one
                     // beyond the largest and fails.
                     c.Server.Port = INT64_MAX;
                     c.Server.RpcPort = INT64_MIN;
                   }},
        DecodeCase{"explicit_int_tag", "server:\n  port: !!int \"80\"\n",
                   [](Config& c) { c.Server.Port = 80; }},
        DecodeCase{"anchor_and_alias", "base: &b {port: 5}\nserver: *b\n",
                   [](Config& c) { c.Server.Port = 5; }},
        DecodeCase{"first_document_only", "server: {port: 1}\n---\nserver: {port: 2}\n",
                   [](Config& c) { c.Server.Port = 1; }},
        DecodeCase{"log_output_ignored", "log:\n  level: warn\n  output: /tmp/server.log\n",
                   [](Config& c) { c.Log.Level = "warn"; }},
        DecodeCase{"quoted_integer_fails_whole_load",
                   "server:\n  port: 8080\nmysql:\n  port: \"3306\"\n  user: root\n", nullptr,
                   "line 4: mysql.port: cannot unmarshal quoted !!str `3306` into an integer"},
        DecodeCase{"single_quoted_integer", "agent:\n  port: '9000'\n", nullptr, "line 2:"},
        DecodeCase{"word_for_integer", "server:\n  port: eighty\n", nullptr,
                   "line 2: server.port: cannot unmarshal !!str `eighty` into an integer"},
        DecodeCase{"list_for_integer", "server:\n  rpcPort: [1, 2]\n", nullptr,
                   "line 2: server.rpcPort: cannot unmarshal !!seq"},
        DecodeCase{"map_for_integer", "server:\n  port:\n    value: 1\n", nullptr,
                   "line 3: server.port: cannot unmarshal !!map"},
        DecodeCase{"fraction_for_integer", "server:\n  port: 80.5\n", nullptr, "line 2:"},
        DecodeCase{"exponent_for_integer", "server:\n  port: 8e3\n", nullptr, "line 2:"},
        DecodeCase{"bool_for_integer", "server:\n  port: true\n", nullptr, "line 2:"},
        DecodeCase{"integer_overflow", "server:\n  port: 9223372036854775808\n", nullptr,
                   "line 2:"},
        DecodeCase{"empty_quoted_integer", "server:\n  port: \"\"\n", nullptr, "line 2:"},
        DecodeCase{"every_fault_reported", "server:\n  port: x\nagent:\n  port: y\n", nullptr,
                   "line 2: server.port: cannot unmarshal !!str `x` into an integer; line 4: "
                   "agent.port"},
        DecodeCase{"section_not_a_mapping", "# head\nserver: 8080\n", nullptr,
                   "line 2: server: cannot unmarshal !!str `8080` into a section"},
        DecodeCase{"section_is_a_list", "mysql:\n  - user\n", nullptr, "line 2: mysql:"},
        DecodeCase{"text_given_a_list", "mysql:\n  user: [a, b]\n", nullptr,
                   "line 2: mysql.user: cannot unmarshal !!seq into a text value"},
        DecodeCase{"document_not_a_mapping", "just text\n", nullptr, "line 1:"},
        DecodeCase{"document_is_a_list", "- a\n- b\n", nullptr, "line 1:"},
        DecodeCase{"syntax_error_names_line", "server:\n  port: 1\nmysql: [\n  a\n", nullptr,
                   "yaml: line "},
        DecodeCase{"bad_indentation", "server:\n  port: 1\n host: x\n", nullptr, "yaml: line 3"},
        // Faults that end the file are still faults.
        DecodeCase{"unclosed_double_quote", "mysql:\n  user: \"a\n  password: b\n", nullptr,
                   "yaml: line "},
        DecodeCase{"unclosed_single_quote", "mysql:\n  user: 'a\n  password: b", nullptr,
                   "yaml: line "},
        DecodeCase{"bare_last_line", "mysql:\n  user: a\n  password\n", nullptr, "yaml: line 3"},
        DecodeCase{"bare_last_word", "mysql:\n  user: a\noops", nullptr, "yaml: line 3"},
        // A block scalar that ends the file keeps exactly the line breaks it has.
        DecodeCase{"block_scalars_ending_the_file",
                   "mysql:\n  user: >\n    a\n  password: |\n    secret",
                   [](Config& c) {
                     // The folded block is followed by another key, so its one line break is kept;
                     // the literal block ends with the file and without a break, and none is
                     // added.
                     c.MySQL.User = "a\n";
                     c.MySQL.Password = "secret";
                   }},
        // Protection settings: absent or null keeps the default, 0 turns one off.
        DecodeCase{"limits",
                   "server:\n  headerTimeout: 5\n  bodyTimeout: 0\n  sendTimeout: ~\n"
                   "  idleTimeout: 9\n  maxConnections: 100\n  maxApiBodyBytes: 0x10\n"
                   "  allowedOrigins: [https://ops.example, 'http://a:8080']\n"
                   "rpc:\n  callTimeout: 0\n  maxFrameBytes: 1024\n  maxConnsPerAddress: 2\n"
                   "diagnosis:\n  maxLineBytes: 0\n"
                   "agent:\n  connectTimeout: 1\n  readTimeout: 2\n  sendTimeout: 0\n"
                   "mysql:\n  connectTimeout: 3\n  readTimeout: 0\n  writeTimeout: ~\n",
                   [](Config& c) {
                     // The null writeTimeout, like the null sendTimeout of the server section,
                     // stays at 60 and so has no line in this list.
                     c.MySQL.ConnectTimeout = 3;
                     c.MySQL.ReadTimeout = 0;
                     c.Server.HeaderTimeout = 5;
                     // 0 is a value of its own and must not be mistaken for an absent key, which
                     // would give 60.
                     c.Server.BodyTimeout = 0;
                     c.Server.IdleTimeout = 9;
                     c.Server.MaxConnections = 100;
                     // An integer field reads 0x10 as 16, whereas agent.host in an earlier row
                     // keeps the same four characters as text.
                     c.Server.MaxApiBodyBytes = 16;
                     // Plain and quoted entries give the same kind of text; one_allowed_origin
                     // shows that a single scalar counts as a list of one.
                     c.Server.AllowedOrigins = {"https://ops.example", "http://a:8080"};
                     // In order of declaration: no call timeout, frames of 1024 bytes, two
                     // connections per address, and TLS left empty.
                     c.Rpc = {0, 1024, 2, {}};
                     c.Diagnosis.MaxLineBytes = 0;
                     c.Agent.ConnectTimeout = 1;
                     c.Agent.ReadTimeout = 2;
                     c.Agent.SendTimeout = 0;
                   }},
        DecodeCase{"one_allowed_origin", "server:\n  allowedOrigins: https://x\n",
                   [](Config& c) { c.Server.AllowedOrigins = {"https://x"}; }},
        // The metrics page and its counting: on unless turned off.
        DecodeCase{"metrics_off", "server:\n  metrics: false\n",
                   [](Config& c) { c.Server.Metrics = false; }},
        DecodeCase{"metrics_null", "server:\n  metrics: ~\n", [](Config&) {}},
        DecodeCase{"metrics_text", "server:\n  metrics: 'no'\n", nullptr,
                   "server.metrics: cannot unmarshal"},
        DecodeCase{"negative_limit", "rpc:\n  callTimeout: -1\n", nullptr,
                   "yaml: line 2: rpc.callTimeout: must be 0 or more, not -1"},
        DecodeCase{"quoted_limit", "server:\n  idleTimeout: '5'\n", nullptr,
                   "server.idleTimeout: cannot unmarshal quoted !!str `5` into an integer"},
        DecodeCase{"origin_mapping", "server:\n  allowedOrigins: {a: b}\n", nullptr,
                   "server.allowedOrigins: cannot unmarshal !!map into a list of texts"}),
    [](const auto& info) { return info.param.name; });

// Begins with $2y$; the rows swap the character at index 2 for a b to get the $2b$ form without a
// second constant.
const std::string kHash = "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
// 64 lower-case hex digits, the form a loaded token has; role_missing uses it as the valid part of
// an entry that fails for another reason.
const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// TLS and authentication: absent is off; partial or plain-text settings fail the load
// with the line of the fault.
INSTANTIATE_TEST_SUITE_P(
    Security, ParseConfigTest,
    ::testing::Values(
        DecodeCase{"absent_is_off", "server:\n  port: 1\n",
                   [](Config& c) {
                     c.Server.Port = 1;
                     // Asked of the expected record; the comparison in the test body then carries
                     // the answer over to the parsed one, since it covers the users and tokens
                     // that Enabled looks at.
                     EXPECT_FALSE(c.Auth.Enabled());
                   }},
        DecodeCase{
            "tls_and_auth",
            "server:\n  tls:\n    certFile: /etc/morla/server.crt\n"
            "    keyFile: /etc/morla/server.key\n"
            "rpc:\n  tls:\n    certFile: /etc/morla/rpc.crt\n    keyFile: /etc/morla/rpc.key\n"
            "    clientCAFile: /etc/morla/ca.crt\n    allowAnyAddress: true\n"
            "auth:\n  users:\n    - name: alice\n      passwordHash: '" +
                kHash +
                "'\n      role: admin\n"
                "    - {name: victor, passwordHash: \"" +
                kHash.substr(0, 2) + "b" + kHash.substr(3) +
                "\", role: viewer, comment: unknown keys are skipped}\n"
                "  tokens:\n    - name: ci\n      sha256: " +
                kDigest.substr(0, 60) + "B855" +
                "\n      role: viewer\n"
                "  sessionIdleTimeout: 3600\n  loginAttemptsPerMinute: 0\n"
                "  maxSessions: 5\n",
            [](Config& c) {
              c.Server.Tls = {"/etc/morla/server.crt", "/etc/morla/server.key"};
              // The final true is AllowAnyAddress. It is accepted because certificate, key and CA
              // are all given; allow_any_address_alone shows it refused without them.
              c.Rpc.Tls = {"/etc/morla/rpc.crt", "/etc/morla/rpc.key", "/etc/morla/ca.crt", true};
              // A block mapping and a flow mapping give the same kind of entry, and the unknown
              // comment key of the second is skipped. The order of the list matters, since vectors
              // compare element by element.
              c.Auth.Users = {{"alice", kHash, "admin"},
                              {"victor", kHash.substr(0, 2) + "b" + kHash.substr(3), "viewer"}};
              // The text ends in B855 and the expected digest in b855, so the records are equal
              // only if loading lowers the case.
              c.Auth.Tokens = {{"ci", kDigest, "viewer"}};  // lower case once loaded
              c.Auth.SessionIdleTimeout = 3600;
              // 0 switches the limit off instead of falling back to the default of 10.
              c.Auth.LoginAttemptsPerMinute = 0;
              c.Auth.MaxSessions = 5;
            }},
        DecodeCase{"null_sections_and_lists",
                   "server:\n  tls: ~\nrpc:\n  tls:\nauth:\n  users: ~\n", kEmpty},
        DecodeCase{"allow_any_address_false",
                   "rpc:\n  tls:\n    certFile: a\n    keyFile: b\n    clientCAFile: c\n"
                   "    allowAnyAddress: False\n",
                   [](Config& c) {
                     // The capitalized False counts as a boolean. Two other rows show where that
                     // ends: a quoted 'true' and a bare yes are refused.
                     c.Rpc.Tls = {"a", "b", "c", false};
                   }},
        DecodeCase{"plain_text_password",
                   "auth:\n  users:\n    - name: alice\n      role: admin\n"
                   "      passwordHash: hunter2\n",
                   nullptr,
                   "line 5: auth.users[0].passwordHash: not a bcrypt hash; a plain-text password "
                   "is refused"},
        DecodeCase{"md5_crypt_hash",
                   "auth:\n  users:\n    - {name: a, role: admin, passwordHash: "
                   "'$1$saltsalt$abcdefghijklmnopqrstuv'}\n",
                   nullptr, "line 3: auth.users[0].passwordHash: not a bcrypt hash"},
        DecodeCase{"password_missing", "auth:\n  users:\n    - name: a\n      role: admin\n",
                   nullptr, "line 3: auth.users[0].passwordHash: missing"},
        DecodeCase{"role_unknown",
                   "auth:\n  users:\n    - name: a\n      passwordHash: '" + kHash +
                       "'\n      role: root\n",
                   nullptr, "line 5: auth.users[0].role: must be viewer or admin, not \"root\""},
        DecodeCase{"role_missing",
                   "auth:\n  tokens:\n    - name: t\n      sha256: " + kDigest + "\n", nullptr,
                   "line 3: auth.tokens[0].role: missing"},
        DecodeCase{"name_twice",
                   "auth:\n  users:\n    - {name: a, role: admin, passwordHash: '" + kHash +
                       "'}\n    - {name: a, role: viewer, passwordHash: '" + kHash + "'}\n",
                   nullptr, "line 4: auth.users[1].name: \"a\" is given twice"},
        DecodeCase{
            "name_with_colon",
            "auth:\n  users:\n    - {name: 'a:b', role: admin, passwordHash: '" + kHash + "'}\n",
            nullptr, "auth.users[0].name: may not hold a colon"},
        DecodeCase{"token_not_hex",
                   "auth:\n  tokens:\n    - name: t\n      role: admin\n      sha256: secret\n",
                   nullptr, "line 5: auth.tokens[0].sha256: must be 64 hex digits"},
        DecodeCase{"users_not_a_list", "auth:\n  users: alice\n", nullptr,
                   "line 2: auth.users: cannot unmarshal !!str `alice` into a list"},
        DecodeCase{"user_not_a_mapping", "auth:\n  users:\n    - alice\n", nullptr,
                   "line 3: auth.users[0]: cannot unmarshal !!str `alice` into an entry"},
        DecodeCase{"negative_idle_timeout", "auth:\n  sessionIdleTimeout: -5\n", nullptr,
                   "line 2: auth.sessionIdleTimeout: must be 0 or more"},
        DecodeCase{"server_key_without_cert", "server:\n  tls:\n    keyFile: k\n", nullptr,
                   "line 3: server.tls: certFile and keyFile go together"},
        DecodeCase{"rpc_tls_without_ca", "rpc:\n  tls:\n    certFile: a\n    keyFile: b\n", nullptr,
                   "line 3: rpc.tls: certFile, keyFile and clientCAFile go together"},
        DecodeCase{"allow_any_address_alone", "rpc:\n  tls:\n    allowAnyAddress: true\n", nullptr,
                   "rpc.tls: allowAnyAddress needs certFile"},
        DecodeCase{"allow_any_address_quoted",
                   "rpc:\n  tls:\n    certFile: a\n    keyFile: b\n    clientCAFile: c\n"
                   "    allowAnyAddress: 'true'\n",
                   nullptr,
                   "line 6: rpc.tls.allowAnyAddress: cannot unmarshal quoted !!str `true` into a "
                   "boolean"},
        DecodeCase{"public_paths", "auth:\n  publicPaths: [/metrics, /ready]\n",
                   [](Config& c) {
                     c.Auth.PublicPaths = {"/metrics", "/ready"};
                   }},
        DecodeCase{"one_public_path", "auth:\n  publicPaths: /ready\n",
                   [](Config& c) { c.Auth.PublicPaths = {"/ready"}; }},
        DecodeCase{"public_path_not_allowed",
                   "auth:\n  publicPaths:\n    - /metrics\n    - /api/clusters\n", nullptr,
                   "line 3: auth.publicPaths: only /metrics and /ready may be public, not "
                   "\"/api/clusters\""},
        DecodeCase{"public_path_prefix_not_allowed", "auth:\n  publicPaths: [/metrics/]\n", nullptr,
                   "auth.publicPaths: only /metrics and /ready may be public"},
        DecodeCase{"allow_any_address_word",
                   "rpc:\n  tls:\n    certFile: a\n    keyFile: b\n    clientCAFile: c\n"
                   "    allowAnyAddress: yes\n",
                   nullptr, "line 6: rpc.tls.allowAnyAddress: cannot unmarshal !!str `yes`"}),
    [](const auto& info) { return info.param.name; });

// The error for a plain-text password names the line but never repeats the value.
TEST(ParseConfigSecrets, PlainTextPasswordIsNotRepeated) {
  const Result<Config> r = ParseConfig(
      "auth:\n  users:\n    - name: a\n      role: admin\n      passwordHash: "
      "Tr0ub4dor&3\n");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::HasSubstr("line 5:"));
  // Looks for the first part of the password and not the whole, so a message that quotes a
  // shortened value fails as well.
  EXPECT_THAT(r.err.Text(), ::testing::Not(::testing::HasSubstr("Tr0ub4dor")));
}

// Runs a test body in a fresh temporary working directory.
class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the directory changes below, because TearDown returns to it.
    old_ = std::filesystem::current_path();
    // mkdtemp writes the new name over the six X, so the template has to be a modifiable array and
    // not a string literal.
    char tmpl[] = "/tmp/morla-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The working directory belongs to the whole process, so tests of this fixture cannot run
    // beside others in threads of one process.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory first, then delete it; otherwise the process would stand in a directory
    // that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Where the process stood before, and the directory made for this test.
  std::filesystem::path old_, dir_;
};

TEST_F(WorkingDirTest, MissingFileGivesSystemText) {
  // No argument means kConfigFile, a relative path, so the lookup happens in the fresh, empty
  // directory.
  const Result<Config> r = LoadConfig();
  ASSERT_TRUE(r.err);
  // The system's text appears in lower case, and the path as it was given, with its ./ and not
  // made absolute.
  EXPECT_EQ(r.err.Text(), "open ./config.yaml: no such file or directory");
}

TEST_F(WorkingDirTest, DirectoryInPlaceOfFileFails) {
  std::filesystem::create_directory("config.yaml");
  // On Linux a directory can be opened for reading and only the read fails, so the message starts
  // with read rather than open.
  const Result<Config> r = LoadConfig();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "read ./config.yaml: is a directory");
}

TEST_F(WorkingDirTest, LoadsFileFromWorkingDirectory) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream("config.yaml") << "server:\n  port: 8080\nmysql:\n  password: 123456\n";
  const Result<Config> r = LoadConfig();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.Server.Port, 8080);
  // Digits without quotes are fine for a text field, in contrast to a quoted number for an integer
  // field, which fails the load.
  EXPECT_EQ(r.value.MySQL.Password, "123456");
}

TEST_F(WorkingDirTest, YamlErrorsPassThrough) {
  std::ofstream("config.yaml") << "mysql:\n  port: \"3306\"\n";
  const Result<Config> r = LoadConfig();
  ASSERT_TRUE(r.err);
  // StartsWith is stricter than a substring: LoadConfig may put neither the path nor a word of its
  // own before the parser's error.
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("yaml: line 2: mysql.port"));
}

// InitConfig ends the process when loading fails, so a missing or bad file here would stop the
// whole test program and not just this test.
TEST(InitConfigTest, ReadsTheFileOfTheWorkingDirectory) {
  char dir[] = "/tmp/morla-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/config.yaml";
  {
    // The inner block ends the stream's life, so the text is written out before InitConfig reads
    // it.
    std::ofstream out(path);
    out << "server:\n  port: 1234\nworkflowLogDir: logs\n";
  }
  char before[4096];
  // Without the old path there is no way back, so the test stops here before it moves.
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir), 0);
  const Config c = InitConfig();
  // Goes back before the file and the directory are removed, so the process does not stand in a
  // deleted directory.
  ASSERT_EQ(::chdir(before), 0);
  ::unlink(path.c_str());
  ::rmdir(dir);
  // Both values differ from the defaults, 0 and empty, so they show that the file was read.
  EXPECT_EQ(c.Server.Port, 1234);
  EXPECT_EQ(c.WorkflowLogDir, "logs");
}

// No naming function is given, so GoogleTest numbers these tests from 0; a failure still shows the
// row's name through PrintTo. Many rows concern settings that depend on each other: an advertise
// address needs a secret; listen, instanceId and secret need an advertise address; and the renewal
// interval must be at least 1 and below the lease, so 5 against 5 fails.
INSTANTIATE_TEST_SUITE_P(
    Cluster, ParseConfigTest,
    ::testing::Values(
        DecodeCase{"cluster_absent_is_single_server", "server:\n  port: 1\n",
                   [](Config& c) {
                     c.Server.Port = 1;
                     // Advertise is empty by default, and that alone decides whether the cluster
                     // is enabled.
                     EXPECT_FALSE(c.Cluster.Enabled());
                     // The defaults, 15 and 5 seconds, are present even for a server that runs
                     // alone, and they keep the rule that renewal is shorter than the lease.
                     EXPECT_EQ(c.Cluster.LeaseSeconds, kDefaultClusterLeaseSeconds);
                     EXPECT_EQ(c.Cluster.RenewSeconds, kDefaultClusterRenewSeconds);
                   }},
        DecodeCase{"cluster_every_key",
                   "cluster:\n  advertise: 10.0.0.5:7072\n  listen: ':7073'\n"
                   "  instanceId: s1\n  secret: hush\n  leaseSeconds: 30\n  renewSeconds: 10\n",
                   [](Config& c) { c.Cluster = {"10.0.0.5:7072", ":7073", "s1", "hush", 30, 10}; }},
        DecodeCase{"cluster_defaults", "cluster:\n  advertise: '[::1]:7072'\n  secret: s\n",
                   [](Config& c) {
                     // The brackets keep the colons of the IPv6 address apart from the one before
                     // the port. Lease and renewal are not given and stay at their defaults.
                     c.Cluster.Advertise = "[::1]:7072";
                     c.Cluster.Secret = "s";
                   }},
        DecodeCase{"cluster_without_secret", "cluster:\n  advertise: a:1\n", nullptr,
                   "line 2: cluster.secret: required with cluster.advertise"},
        DecodeCase{"cluster_advertise_without_port", "cluster:\n  advertise: a\n  secret: s\n",
                   nullptr, "cluster.advertise: must be host:port"},
        DecodeCase{"cluster_bad_listen",
                   "cluster:\n  advertise: a:1\n  secret: s\n  listen: b:99999\n", nullptr,
                   "cluster.listen: must be host:port or :port"},
        DecodeCase{"cluster_secret_without_advertise", "cluster:\n  secret: s\n", nullptr,
                   "cluster: listen, instanceId and secret need advertise"},
        DecodeCase{"cluster_renew_not_below_lease",
                   "cluster:\n  advertise: a:1\n  secret: s\n  leaseSeconds: 5\n"
                   "  renewSeconds: 5\n",
                   nullptr, "renewSeconds must be at least 1 and less than leaseSeconds"},
        DecodeCase{"cluster_negative_lease",
                   "cluster:\n  advertise: a:1\n  secret: s\n  leaseSeconds: -1\n", nullptr,
                   "cluster.leaseSeconds: must be 0 or more"}));

}  // namespace
}  // namespace morla::config
