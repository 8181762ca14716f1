// Users, roles, sessions and tokens on the real morla-server: every route against
// every kind of caller, the login and logout of the browser's sessions with their
// cookie, the failed-login limit, the idle end of a session, the audit records, the
// public paths and the warning of a server open to the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/auth/credentials.h"
#include "pkg/auth/digest.h"
#include "pkg/auth/password.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAdminPassword = "correct horse battery staple";
constexpr std::string_view kViewerPassword = "tr0ub4dor&3";
// A cheap cost keeps the tests quick; the hashes are real bcrypt all the same.
constexpr int kTestCost = 4;

// The two challenges of a 401. A browser answers a Basic challenge with its own password prompt; a
// Bearer challenge leaves the answer to the page's script.
constexpr std::string_view kBasicChallenge = R"(Basic realm="morla-ops", charset="UTF-8")";
constexpr std::string_view kBearerChallenge = R"(Bearer realm="morla-ops")";

// The salt of bcrypt is random, so two calls for one password give different texts. They can be
// checked against the password but not compared with each other.
std::string Hash(std::string_view password) {
  auto made = auth::HashPassword(password, kTestCost);
  EXPECT_FALSE(made.err) << made.err.Text();
  return made.value;
}

// Builds an Authorization value from name, colon and password in base64. The first colon ends the
// name, so a name must not hold one; a password may.
std::string Basic(std::string_view name, std::string_view password) {
  std::string pair(name);
  pair += ':';
  pair += password;
  return "Basic " + auth::EncodeBase64(pair);
}

// The tokens of the test configuration, made afresh for each run.
struct Tokens {
  // The plain tokens stay in the test for its request headers; AuthSection writes just their
  // SHA-256 into the configuration.
  std::string admin = auth::RandomHex(32);
  std::string viewer = auth::RandomHex(32);
};

// The auth section: alice (admin) and victor (viewer), a token for each role, and
// what the test adds.
std::string AuthSection(const Tokens& t, std::string_view more) {
  // The text is YAML, where the indent decides what belongs to what. The caller's extra lines are
  // appended as they are, so they need two leading spaces to land inside the auth section.
  std::string y = "auth:\n  users:\n";
  // A bcrypt hash consists of letters, digits, "$", "." and "/", so it needs no escapes inside the
  // double quotes.
  y += "    - name: alice\n      passwordHash: \"" + Hash(kAdminPassword) +
       "\"\n      role: admin\n";
  y += "    - name: victor\n      passwordHash: \"" + Hash(kViewerPassword) +
       "\"\n      role: viewer\n";
  y += "  tokens:\n";
  y += "    - name: ci-admin\n      sha256: " + auth::Sha256Hex(t.admin) + "\n      role: admin\n";
  y += "    - name: ci-viewer\n      sha256: " + auth::Sha256Hex(t.viewer) +
       "\n      role: viewer\n";
  y += more;
  return y;
}

// Settings are filled in before StartServing, since the server starts with them. The extra text
// carries the auth section, and an empty one leaves authentication off. The result is null when
// creation or start fails, so callers check it before use.
std::unique_ptr<TestServer> StartServer(std::string extra, std::string host = "127.0.0.1") {
  auto s = TestServer::Create();
  EXPECT_FALSE(s.err) << s.err.Text();
  if (s.err) return nullptr;
  s.value->config.log_level = "info";
  s.value->config.server_host = std::move(host);
  s.value->config.extra = std::move(extra);
  Error err = s.value->StartServing();
  EXPECT_FALSE(err) << err.Text();
  if (err) return nullptr;
  return std::move(s.value);
}

HttpResponse Call(int port, std::string_view method, std::string_view target,
                  std::string_view body = {}, Headers headers = {}) {
  // The headers are taken by value, so this addition does not reach the caller's list, which the
  // tests reuse for several requests. A failed transfer is recorded with its method and target,
  // and the test goes on.
  headers.emplace_back("Content-Type", "application/json");
  auto r = HttpRequest(method, "127.0.0.1", port, target, body, headers);
  EXPECT_FALSE(r.err) << method << " " << target << ": " << r.err.Text();
  return r.value;
}

// "morla_session=<id>" of a Set-Cookie value, for a Cookie header.
std::string CookiePair(const HttpResponse& r) {
  const std::string set = r.Header("Set-Cookie");
  // Cuts the attributes off: "morla_session=ab; Path=/" becomes "morla_session=ab". Without a
  // semicolon, find gives npos and the whole value is kept.
  return set.substr(0, set.find(';'));
}

// Opens a session and returns its cookie pair, ready to be sent as a Cookie header. The body goes
// through the JSON serializer, so names and passwords may hold quotes.
std::string Login(int port, std::string_view name, std::string_view password) {
  boost::json::object body{{"name", name}, {"password", password}};
  HttpResponse r = Call(port, "POST", "/api/login", boost::json::serialize(body));
  EXPECT_EQ(r.status, 200) << r.body;
  return CookiePair(r);
}

// A cluster body with a name not used before (names are unique).
std::string NewClusterBody() {
  // The counter lives as long as the test process, so names do not repeat across tests that share
  // a server: c1, c2 and so on.
  static int made = 0;
  return R"({"name":"c)" + std::to_string(++made) + R"("})";
}

// Returns the id of a new cluster. With authentication on, the headers must be those of an admin,
// since a viewer gets 403; with it off, an empty list will do.
std::uint64_t CreateCluster(int port, const Headers& admin) {
  HttpResponse r = Call(port, "POST", "/api/clusters", NewClusterBody(), admin);
  EXPECT_EQ(r.status, 200) << r.body;
  return boost::json::parse(r.body).at("data").at("id").to_number<std::uint64_t>();
}

// One server with authentication on for the route table and the session cases: no
// failed-login limit (the table sends wrong passwords on purpose), /ready public.
class AuthServerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The tokens must exist before the server,
  // because AuthSection hashes them into its configuration. If the start fails, release() of the
  // empty pointer gives null, and SetUp reports that for each test.
  static void SetUpTestSuite() {
    tokens_ = new Tokens;
    server_ = StartServer(AuthSection(*tokens_,
                                      "  loginAttemptsPerMinute: 0\n"
                                      "  publicPaths: [/ready]\n"))
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tokens_;
    tokens_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the static helpers below can use
  // server_ without a check of their own. It also makes a server that ended in an earlier test
  // show up as such, not as a row of failed requests.
  void SetUp() override { ASSERT_TRUE(server_ && server_->process->Running()); }

  static int Port() { return server_->config.server_port; }
  // The header carries the plain token; the server knows its hash and finds the entry ci-admin or
  // ci-viewer with its role.
  static Headers AdminToken() { return {{"Authorization", "Bearer " + tokens_->admin}}; }
  static Headers ViewerToken() { return {{"Authorization", "Bearer " + tokens_->viewer}}; }

  // Shared by the tests of the suite, so clusters, sessions and log output of one test are still
  // there in the next. Checks on the log must allow for that.
  static TestServer* server_;
  static Tokens* tokens_;
};

TestServer* AuthServerTest::server_ = nullptr;
Tokens* AuthServerTest::tokens_ = nullptr;

TEST_F(AuthServerTest, EveryRouteAgainstEveryKindOfCaller) {
  // The kind is what the server should make of the caller, not what the caller claims: a wrong
  // password for alice counts as kNone, just like a request without credentials.
  enum class Kind { kNone, kViewer, kAdmin };
  struct Caller {
    std::string label;
    Kind kind;  // whom the route should take it for
    Headers headers;
  };
  // The four ways to be nobody after the first entry and the malformed header must end like no
  // credentials at all. The two Login calls run while the list is built, so their sessions serve
  // for the whole table.
  const std::vector<Caller> callers = {
      {"nobody", Kind::kNone, {}},
      {"viewer basic", Kind::kViewer, {{"Authorization", Basic("victor", kViewerPassword)}}},
      {"viewer token", Kind::kViewer, ViewerToken()},
      {"viewer session", Kind::kViewer, {{"Cookie", Login(Port(), "victor", kViewerPassword)}}},
      {"admin basic", Kind::kAdmin, {{"Authorization", Basic("alice", kAdminPassword)}}},
      {"admin token", Kind::kAdmin, AdminToken()},
      {"admin session", Kind::kAdmin, {{"Cookie", Login(Port(), "alice", kAdminPassword)}}},
      {"bad password", Kind::kNone, {{"Authorization", Basic("alice", "hunter2")}}},
      {"unknown user", Kind::kNone, {{"Authorization", Basic("mallory", kAdminPassword)}}},
      {"unknown token", Kind::kNone, {{"Authorization", "Bearer " + auth::RandomHex(32)}}},
      {"unknown session", Kind::kNone, {{"Cookie", "morla_session=" + auth::RandomHex(32)}}},
      {"malformed header", Kind::kNone, {{"Authorization", "Basic !!!"}}},
  };
  // One cluster serves the rows that read, scan or update it. The DELETE row uses "{new}" instead,
  // because the first admin's delete would take this one away from the callers after it.
  const std::uint64_t id = CreateCluster(Port(), AdminToken());
  const std::string cluster = "/api/clusters/" + std::to_string(id);
  struct Row {
    std::string method;
    std::string target;  // "{new}" is replaced by a cluster made for the request
    std::string body;
    // The expected status for each kind; at() below throws if a row leaves one out.
    std::map<Kind, int> want;
  };
  // The answers show the order of the checks: caller first, role second, route last. POST
  // /api/none gives 401 to nobody, 403 to a viewer and 404 to an admin. The login row gives 400 to
  // all three, which shows that the request passed the gate and failed on its empty body. In the
  // last row "%77" is an encoded "w", so the role check has to work on the decoded path.
  const std::vector<Row> rows = {
      {"GET", "/ping", "", {{Kind::kNone, 200}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/", "", {{Kind::kNone, 200}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/hosts/map", "", {{Kind::kNone, 200}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/ready", "", {{Kind::kNone, 200}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"POST", "/api/login", "{}", {{Kind::kNone, 400}, {Kind::kViewer, 400}, {Kind::kAdmin, 400}}},
      {"GET", "/metrics", "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/api/session", "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/api/clusters", "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", cluster, "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/api/clients", "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET",
       "/api/diagnosis",
       "",
       {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"GET", "/api/none", "", {{Kind::kNone, 401}, {Kind::kViewer, 404}, {Kind::kAdmin, 404}}},
      // No route takes it (routes match case), so a caller gets the page; the gate
      // reads the path as the role check does and asks for a caller all the same.
      {"GET", "/API/clusters", "", {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"POST",
       cluster + "/scan",
       "",
       {{Kind::kNone, 401}, {Kind::kViewer, 200}, {Kind::kAdmin, 200}}},
      {"POST",
       "/api/clusters",
       "{new body}",
       {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 200}}},
      {"PUT",
       cluster,
       R"({"description":"d"})",
       {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 200}}},
      {"DELETE", "{new}", "", {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 200}}},
      {"POST", "/api/none", "", {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 404}}},
      // The workflow service is not running: an admin gets through to the proxy's 502.
      {"GET", "/workflows/x", "", {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 502}}},
      {"POST",
       "/workflows/x",
       "{}",
       {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 502}}},
      {"GET",
       "/%77orkflows/x",
       "",
       {{Kind::kNone, 401}, {Kind::kViewer, 403}, {Kind::kAdmin, 502}}},
  };
  for (const Row& row : rows) {
    for (const Caller& caller : callers) {
      std::string target = row.target;
      // Made anew for each caller with the admin token, so that a viewer's 403 is about a cluster
      // that exists and each admin has one to delete.
      if (target == "{new}")
        target = "/api/clusters/" + std::to_string(CreateCluster(Port(), AdminToken()));
      // Three of the callers are admins and may create, and names are unique, so a fixed body
      // would succeed for the first one alone.
      const std::string body = row.body == "{new body}" ? NewClusterBody() : row.body;
      HttpResponse r = Call(Port(), row.method, target, body, caller.headers);
      EXPECT_EQ(r.status, row.want.at(caller.kind))
          << row.method << " " << target << " as " << caller.label << ": " << r.body;
      // The 401 has the same body whether credentials were missing, wrong or malformed, so it does
      // not tell a caller which part failed. The challenge is Basic because these requests carry
      // no X-Requested-With header.
      if (r.status == 401) {
        EXPECT_EQ(r.Header("WWW-Authenticate"), kBasicChallenge);
        EXPECT_EQ(r.body, R"({"error":"authentication required"})");
      }
      if (r.status == 403) {
        EXPECT_EQ(r.body, R"({"error":"forbidden"})");
      }
    }
  }
}

// The status and body stay the same for both requests; the X-Requested-With header changes the
// challenge alone. With it, the browser opens no password prompt over the page, which can show its
// own login.
TEST_F(AuthServerTest, FrontEndRequestsGetABearerChallenge) {
  HttpResponse plain = Call(Port(), "GET", "/api/clusters");
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.Header("WWW-Authenticate"), kBasicChallenge);
  HttpResponse xhr =
      Call(Port(), "GET", "/api/clusters", {}, {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(xhr.status, 401);
  EXPECT_EQ(xhr.Header("WWW-Authenticate"), kBearerChallenge);
  EXPECT_EQ(xhr.body, R"({"error":"authentication required"})");
  EXPECT_EQ(xhr.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(AuthServerTest, LoginSetsTheSessionCookieAndLogoutEndsIt) {
  HttpResponse login =
      Call(Port(), "POST", "/api/login",
           R"({"name":"victor","password":")" + std::string(kViewerPassword) + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.body, R"({"name":"victor","role":"viewer"})");
  // The pattern must match the whole value, so an extra attribute would fail it. HttpOnly hides
  // the cookie from scripts, and SameSite=Strict keeps it off requests that come from other sites.
  const std::string set = login.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(
      set, std::regex(R"(morla_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict)")))
      << set;
  // A foreign cookie comes first, so the server has to find its own among several and cannot rely
  // on the start of the header.
  const Headers cookie = {{"Cookie", "theme=dark; " + CookiePair(login)}};

  HttpResponse session = Call(Port(), "GET", "/api/session", {}, cookie);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, R"({"auth":true,"name":"victor","role":"viewer"})");

  // An empty value with Max-Age=0 makes the browser drop its cookie.
  HttpResponse logout = Call(Port(), "POST", "/api/logout", {}, cookie);
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.Header("Set-Cookie"),
            "morla_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(logout.body, "");

  // The test goes on sending the old cookie, which shows that the session has ended on the server
  // and not just in the browser. A second logout with it is a request without a caller, hence 401.
  HttpResponse after = Call(Port(), "GET", "/api/session", {}, cookie);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(Call(Port(), "POST", "/api/logout", {}, cookie).status, 401);
}

TEST_F(AuthServerTest, LoginRefusesWrongPasswordsAndBadBodies) {
  HttpResponse wrong =
      Call(Port(), "POST", "/api/login", R"({"name":"alice","password":"not-the-password"})",
           {{"X-Requested-With", "XMLHttpRequest"}});
  // A refused login keeps the form of the other 401 answers, with the challenge that suits a
  // script's request, and sets no cookie.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid name or password"})");
  EXPECT_EQ(wrong.Header("WWW-Authenticate"), kBearerChallenge);
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");
  // The logger escapes quotes inside a message, so the backslashes are part of the expected text.
  // The wait also matters for the next check: once the record is there, the output can be searched
  // for the password that must not be in it.
  ASSERT_TRUE(server_->process->WaitForOutput(R"(failed login: name=\"alice\" address=127.0.0.1)"))
      << server_->process->Stdout();
  EXPECT_THAT(server_->process->Stdout(), Not(HasSubstr("not-the-password")));

  // An unknown name gets the same status and text as a wrong password, so the answer does not
  // reveal which names exist.
  HttpResponse unknown = Call(Port(), "POST", "/api/login", R"({"name":"nobody","password":"x"})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, R"({"error":"invalid name or password"})");

  // Bodies without both fields as strings are 400, not 401, because no login was attempted: empty,
  // not an object, not JSON, a password missing, a number for the password, null for the name.
  for (std::string body : {"", "[]", "not json", R"({"name":"alice"})",
                           R"({"name":"alice","password":1})", R"({"name":null,"password":"x"})"}) {
    HttpResponse r = Call(Port(), "POST", "/api/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr(R"({"error":")")) << body;
  }
}

TEST_F(AuthServerTest, StateChangesAreAudited) {
  // The request carries a token, so the record names the token's entry, ci-admin, as its user.
  const std::uint64_t id = CreateCluster(Port(), AdminToken());
  ASSERT_TRUE(server_->process->WaitForOutput(
      "audit: user=ci-admin role=admin method=POST path=/api/clusters status=200"));
  const std::string path = "/api/clusters/" + std::to_string(id);
  // The record waited for has " status=403" directly behind the path, so the query "?why=test" is
  // left out of it. Refused requests are recorded as well as those that succeed.
  EXPECT_EQ(Call(Port(), "DELETE", path + "?why=test", {}, ViewerToken()).status, 403);
  ASSERT_TRUE(server_->process->WaitForOutput(
      "audit: user=ci-viewer role=viewer method=DELETE path=" + path + " status=403"));
  // Without credentials there is no user to name, and both fields hold a dash.
  EXPECT_EQ(Call(Port(), "PUT", path, R"({"name":"x"})").status, 401);
  ASSERT_TRUE(server_->process->WaitForOutput("audit: user=- role=- method=PUT path=" + path +
                                              " status=401"));
  // The login request itself comes without credentials; its record names the user who has just
  // logged in.
  Login(Port(), "alice", kAdminPassword);
  ASSERT_TRUE(server_->process->WaitForOutput(
      "audit: user=alice role=admin method=POST path=/api/login status=200"));
  // Reads leave no audit record.
  EXPECT_EQ(Call(Port(), "GET", path + "?audit-probe", {}, ViewerToken()).status, 200);
  EXPECT_EQ(Call(Port(), "GET", "/ping").status, 200);
  // The search covers the output since the server started, so the GET requests of tests that ran
  // earlier in this suite count too.
  EXPECT_THAT(server_->process->Stdout(), Not(HasSubstr("method=GET")));
  // The record is an info record of the logger.
  EXPECT_THAT(server_->process->Stdout(),
              HasSubstr(R"(level=INFO source=" cli/server/http/gate.cpp:)"));
}

TEST_F(AuthServerTest, BasicCredentialsKeepWorkingAcrossRequests) {
  const Headers basic = {{"Authorization", Basic("victor", kViewerPassword)}};
  // Basic credentials come with each request and need no session, so the answer must be the same
  // the first time and on each repeat.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(Port(), "GET", "/api/session", {}, basic).body,
              R"({"auth":true,"name":"victor","role":"viewer"})");
  }
}

TEST_F(AuthServerTest, ALoopbackServerLogsNoExposureWarning) {
  EXPECT_THAT(server_->process->Stdout(), Not(HasSubstr("HTTP server listens on")));
}

// The failed-login limit of one client address, on a server open to the network
// with authentication but without TLS.
TEST(AuthLimitTest, FailedLoginsFromOneAddressAreLimited) {
  Tokens tokens;
  auto s = StartServer(AuthSection(tokens, "  loginAttemptsPerMinute: 3\n"), "0.0.0.0");
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  const std::string wrong = R"({"name":"alice","password":"guess"})";
  // Three wrong passwords use up the limit and are still answered 401; the fourth attempt gets
  // 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(port, "POST", "/api/login", wrong).status, 401) << i;
  HttpResponse limited = Call(port, "POST", "/api/login", wrong);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"too many failed logins"})");
  // std::stoi throws on an empty text. A missing header is read as 0, which the check for at least
  // 1 then reports.
  const int retry =
      std::stoi(limited.Header("Retry-After").empty() ? "0" : limited.Header("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // The right password waits as well, and so does Basic authentication.
  HttpResponse right =
      Call(port, "POST", "/api/login",
           R"({"name":"alice","password":")" + std::string(kAdminPassword) + R"("})");
  // The password is right, so 429 shows that the limit is applied before the password counts.
  EXPECT_EQ(right.status, 429);
  // Basic authentication carries a password too. If it stayed outside the limit, guesses could go
  // on there after the login was closed.
  HttpResponse basic =
      Call(port, "GET", "/api/clusters", {}, {{"Authorization", Basic("alice", kAdminPassword)}});
  EXPECT_EQ(basic.status, 429);
  EXPECT_FALSE(basic.Header("Retry-After").empty());
  // Tokens are no password guesses: they keep working.
  EXPECT_EQ(
      Call(port, "GET", "/api/clusters", {}, {{"Authorization", "Bearer " + tokens.admin}}).status,
      200);

  const std::string out = s->process->Stdout();
  const std::string warning = "HTTP server listens on 0.0.0.0:" + std::to_string(port) +
                              " without TLS: passwords, tokens and session cookies cross the "
                              "network readable; the agent port " +
                              std::to_string(s->config.rpc_port) +
                              " accepts agents without TLS: anyone who reaches it can register "
                              "as a host";
  // The message names both ports, so the expected text is built from the configuration. It must
  // mention the missing TLS but not missing authentication, which is on here.
  EXPECT_THAT(out, HasSubstr("level=WARN"));
  EXPECT_THAT(out, HasSubstr(warning)) << out;
}

TEST(AuthIdleTest, AnUnusedSessionEnds) {
  Tokens tokens;
  // The timeout is in seconds. The waits below are chosen around it, so a change here needs a
  // change there.
  auto s = StartServer(AuthSection(tokens, "  sessionIdleTimeout: 2\n"));
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  const Headers cookie = {{"Cookie", Login(port, "victor", kViewerPassword)}};
  // Use within the idle time keeps it.
  for (int i = 0; i < 3; ++i) {
    // The uses lie about 900 ms apart, well inside the 2 seconds, so each one finds the session
    // alive.
    EXPECT_EQ(Call(port, "GET", "/api/session", {}, cookie).status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  // With the last wait of the loop, about 900 + 3200 = 4100 ms pass without a request, about twice
  // the timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(Call(port, "GET", "/api/session", {}, cookie).status, 401);
}

// Without auth settings the API stays open; the new routes say so, state changes
// are audited without a caller, and a server on every address warns once.
TEST(AuthOffTest, EverythingStaysOpenAndTheExposureIsLogged) {
  // No extra text means no auth section. An empty host makes the server listen on every address,
  // which the warning writes as 0.0.0.0.
  auto s = StartServer("", "");
  ASSERT_TRUE(s);
  const int port = s->config.server_port;
  HttpResponse session = Call(port, "GET", "/api/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, R"({"auth":false})");
  // The login route is 404 here, with a text that gives the reason, so a front end can tell this
  // from a refused password.
  HttpResponse login = Call(port, "POST", "/api/login", R"({"name":"a","password":"b"})");
  EXPECT_EQ(login.status, 404);
  EXPECT_EQ(login.body, R"({"error":"authentication is not enabled"})");
  EXPECT_EQ(Call(port, "GET", "/api/clusters").status, 200);
  EXPECT_EQ(Call(port, "GET", "/metrics").status, 200);
  // No headers at all: with authentication off, anyone may create and delete. The record of the
  // delete therefore has dashes for user and role.
  const std::uint64_t id = CreateCluster(port, {});
  EXPECT_EQ(Call(port, "DELETE", "/api/clusters/" + std::to_string(id)).status, 200);
  ASSERT_TRUE(s->process->WaitForOutput("audit: user=- role=- method=DELETE path=/api/clusters/" +
                                        std::to_string(id) + " status=200"));
  const std::string out = s->process->Stdout();
  const std::string warning =
      "HTTP server listens on 0.0.0.0:" + std::to_string(port) +
      " without TLS and without authentication: anyone who reaches it can read and change "
      "everything; the agent port " +
      std::to_string(s->config.rpc_port) +
      " accepts agents without TLS: anyone who reaches it can register as a host";
  EXPECT_THAT(out, HasSubstr(warning)) << out;
  // The first and the last place of the warning are the same, so it was logged once.
  EXPECT_EQ(out.find(warning), out.rfind(warning));
}

}  // namespace
}  // namespace morla::test
