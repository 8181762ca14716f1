#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

#include "cli/server/proxy/environment.h"
#include "cli/server/proxy/gzip.h"
#include "cli/server/proxy/parsers.h"
#include "cli/server/proxy/rewrite.h"
#include "cli/server/proxy/target.h"
#include "cli/server/proxy/test_util.h"
#include "cli/server/proxy/workflow_proxy.h"

namespace morla::proxy {
namespace {

namespace bhttp = boost::beast::http;
using testing::GzipForTest;

TEST(ProxyTargetTest, ParsesOrRefuses) {
  struct Case {
    std::string host;
    std::int64_t port;
    bool ok;
    std::string dial_host, dial_port, authority;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 8080, true, "127.0.0.1", "8080", "127.0.0.1:8080"},
      {"agent.local", 80, true, "agent.local", "80", "agent.local:80"},
      {"[::1]", 9000, true, "::1", "9000", "[::1]:9000"},
      {"", 0, true, "", "0", ":0"},  // unset: parses, then fails to connect
      {"127.0.0.1", -1, false, "", "", ""},
      {"agent host", 8080, false, "", "", ""},
      {"::1", 8080, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    auto t = ParseProxyTarget(c.host, c.port);
    ASSERT_EQ(!t.err, c.ok) << t.err.Text();
    if (!c.ok) {
      EXPECT_NE(t.err.Text().find("parse \"http://"), std::string::npos) << t.err.Text();
      continue;
    }
    EXPECT_EQ(t.value.host, c.dial_host);
    EXPECT_EQ(t.value.port, c.dial_port);
    EXPECT_EQ(t.value.authority, c.authority);
    EXPECT_EQ(t.value.path, "");
  }
}

bhttp::request_header<> Head(bhttp::verb method, std::string target,
                             std::vector<std::pair<std::string, std::string>> fields) {
  bhttp::request_header<> h;
  h.method(method);
  h.target(target);
  h.version(11);
  for (auto& [k, v] : fields) h.insert(k, v);
  return h;
}

std::vector<std::string> Values(const bhttp::fields& f, std::string_view name) {
  std::vector<std::string> out;
  auto [b, e] = f.equal_range(name);
  for (auto it = b; it != e; ++it) out.emplace_back(it->value());
  return out;
}

ProxyTarget Agent() { return ParseProxyTarget("127.0.0.1", 8080).value; }

// The service's address is parsed once, when the proxy is made; a bad one is kept
// as the error every request then reports.
TEST(WorkflowProxyTest, ParsesTheServiceAddressOnce) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 8080, ""},
      {"", 0, ""},
      {"127.0.0.1", -1, "parse \"http://127.0.0.1:-1\": invalid port \":-1\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    WorkflowProxyOptions options;
    options.host = c.host;
    options.port = c.port;
    WorkflowProxy p(std::move(options));
    EXPECT_EQ(p.TargetError().Text(), c.error);
    EXPECT_EQ(static_cast<bool>(p.TargetError()), !c.error.empty());
    p.Stop();
    EXPECT_EQ(p.Forwarder().IdleCount(), 0u);
  }
}

TEST(RewriteRequestTest, KeepsPathQueryAndSetsHost) {
  auto client = boost::asio::ip::make_address("10.1.2.3");
  auto r = RewriteRequest(
      Head(bhttp::verb::get, "/workflows/runs/7?limit=5", {{"Host", "proxy.example"}}), Agent(),
      client);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.method, "GET");
  EXPECT_EQ(r.value.target, "/workflows/runs/7?limit=5");
  EXPECT_EQ(r.value.host, "127.0.0.1:8080");
  EXPECT_TRUE(Values(r.value.headers, "Host").empty());
  EXPECT_EQ(Values(r.value.headers, "X-Forwarded-For"), std::vector<std::string>{"10.1.2.3"});
  EXPECT_TRUE(Values(r.value.headers, "User-Agent").empty());

  // Escaping stays as sent; an absolute-form target is reduced to path and query.
  r = RewriteRequest(Head(bhttp::verb::get, "/workflows/a%2Fb%20c?q=%41&x", {}), Agent(), client);
  EXPECT_EQ(r.value.target, "/workflows/a%2Fb%20c?q=%41&x");
  r = RewriteRequest(Head(bhttp::verb::get, "http://front:80/workflows/x?y=1", {}), Agent(),
                     client);
  EXPECT_EQ(r.value.target, "/workflows/x?y=1");
}

TEST(RewriteRequestTest, HopByHopHeaders) {
  auto client = boost::asio::ip::make_address("192.0.2.7");
  auto r = RewriteRequest(Head(bhttp::verb::post, "/workflows/x",
                               {{"Connection", "keep-alive, X-Secret"},
                                {"X-Secret", "s"},
                                {"Keep-Alive", "timeout=5"},
                                {"Proxy-Authorization", "Basic x"},
                                {"Proxy-Connection", "keep-alive"},
                                {"Te", "gzip, trailers"},
                                {"Trailer", "X-Sum"},
                                {"Transfer-Encoding", "chunked"},
                                {"Upgrade", "h2c"},
                                {"User-Agent", "curl/8"},
                                {"X-Forwarded-For", "1.1.1.1"},
                                {"X-Forwarded-For", ""},
                                {"X-Forwarded-For", "2.2.2.2, 3.3.3.3"},
                                {"Content-Length", "10"},
                                {"Forwarded", "for=4.4.4.4"},
                                {"X-Kept", "yes"}}),
                          Agent(), client);
  ASSERT_FALSE(r.err);
  const auto& h = r.value.headers;
  for (const char* gone :
       {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection",
        "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    EXPECT_TRUE(Values(h, gone).empty()) << gone;
  }
  EXPECT_EQ(Values(h, "Te"), std::vector<std::string>{"trailers"});
  EXPECT_EQ(Values(h, "User-Agent"), std::vector<std::string>{"curl/8"});
  EXPECT_EQ(Values(h, "X-Forwarded-For"),
            std::vector<std::string>{"1.1.1.1, , 2.2.2.2, 3.3.3.3, 192.0.2.7"});
  EXPECT_EQ(Values(h, "Forwarded"), std::vector<std::string>{"for=4.4.4.4"});
  EXPECT_EQ(Values(h, "X-Kept"), std::vector<std::string>{"yes"});
  EXPECT_TRUE(r.value.upgrade.empty());  // Upgrade without "Connection: upgrade"
}

TEST(RewriteRequestTest, UpgradeIsSentAgainAndMustBePrintable) {
  auto client = boost::asio::ip::make_address("::1");
  auto r = RewriteRequest(Head(bhttp::verb::get, "/workflows/ws",
                               {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}),
                          Agent(), client);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.upgrade, "websocket");
  EXPECT_EQ(Values(r.value.headers, "Connection"), std::vector<std::string>{"Upgrade"});
  EXPECT_EQ(Values(r.value.headers, "Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(Values(r.value.headers, "X-Forwarded-For"), std::vector<std::string>{"::1"});

  struct Case {
    std::string upgrade;
    std::string quoted;
  } refused[] = {
      {"web\x7fsocket", R"("web\x7fsocket")"},
      {"w\tb", R"("w\tb")"},
      {"w\xC3\xA9"
       "b",
       "\"w\xC3\xA9"
       "b\""},  // printable text outside ASCII stays as it is
  };
  for (const auto& c : refused) {
    r = RewriteRequest(Head(bhttp::verb::get, "/workflows/ws",
                            {{"Connection", "upgrade"}, {"Upgrade", c.upgrade}}),
                       Agent(), client);
    ASSERT_TRUE(r.err) << c.upgrade;
    EXPECT_EQ(r.err.Text(), "client tried to switch to invalid protocol " + c.quoted);
  }
}

TEST(RewriteRequestTest, AsksForGzipOnlyWhenTheClientLeftEncodingOpen) {
  auto client = boost::asio::ip::make_address("127.0.0.1");
  struct Case {
    bhttp::verb method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool asked;
    std::string accept;  // what the agent receives
  };
  const std::vector<Case> cases = {
      {bhttp::verb::get, {}, true, "gzip"},
      {bhttp::verb::get, {{"Accept-Encoding", "br"}}, false, "br"},
      {bhttp::verb::get, {{"Accept-Encoding", "identity"}}, false, "identity"},
      {bhttp::verb::head, {}, false, ""},
      {bhttp::verb::get, {{"Range", "bytes=0-9"}}, false, ""},
      {bhttp::verb::post, {}, true, "gzip"},
  };
  for (const auto& c : cases) {
    auto r = RewriteRequest(Head(c.method, "/workflows/x", c.fields), Agent(), client);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.asked_gzip, c.asked);
    auto v = Values(r.value.headers, "Accept-Encoding");
    EXPECT_EQ(v.empty() ? "" : v[0], c.accept);
  }
}

TEST(RewriteRequestTest, ResponseHeadersLoseHopByHop) {
  bhttp::fields in;
  in.insert("Content-Type", "text/plain");
  in.insert("Connection", "close, X-Internal");
  in.insert("X-Internal", "1");
  in.insert("Transfer-Encoding", "chunked");
  in.insert("Trailer", "X-Sum, X-Count");
  in.insert("Keep-Alive", "timeout=5");
  in.insert("Set-Cookie", "a=1");
  in.insert("Set-Cookie", "b=2");
  std::vector<std::string> trailers;
  auto out = FilterResponseHeaders(in, &trailers);
  EXPECT_EQ(trailers, (std::vector<std::string>{"X-Sum", "X-Count"}));
  EXPECT_EQ(Values(out, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(Values(out, "Content-Type"), std::vector<std::string>{"text/plain"});
  for (const char* gone :
       {"Connection", "X-Internal", "Transfer-Encoding", "Trailer", "Keep-Alive"}) {
    EXPECT_TRUE(Values(out, gone).empty()) << gone;
  }
}

TEST(RewriteRequestTest, JoinsATargetPath) {
  EXPECT_EQ(JoinURLPath("", "/workflows/x"), "/workflows/x");
  EXPECT_EQ(JoinURLPath("/base/", "/workflows/x"), "/base/workflows/x");
  EXPECT_EQ(JoinURLPath("/base", "/workflows/x"), "/base/workflows/x");
}

TEST(RequestPathTest, RemovesDotSegments) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/workflows/runs/7", "/workflows/runs/7"},
      {"/workflows/a%2Fb%20c", "/workflows/a%2Fb%20c"},  // escapes stay as sent
      {"/workflows//x/", "/workflows//x/"},
      {"/workflows/a/../b", "/workflows/b"},
      {"/workflows/a/./b", "/workflows/a/b"},
      {"/workflows/a/%2e%2E/b", "/workflows/b"},
      {"/workflows/a/.%2e/b", "/workflows/b"},
      {"/workflows/a/%2E/b", "/workflows/a/b"},
      {"/workflows/a/..", "/workflows/"},
      {"/workflows/.", "/workflows/"},
      {"/workflows/..", "/"},
      {"/workflows/../api/clusters", "/api/clusters"},
      {"/a/b/c/./../../g", "/a/g"},  // RFC 3986, 5.2.4
      {"/../../x", "/x"},
      {"/workflows/...", "/workflows/..."},
      {"/workflows/..a/.b", "/workflows/..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveDotSegments(c.in), c.out) << c.in;
}

TEST(RequestPathTest, StaysUnderTheForwardedPrefix) {
  struct Case {
    std::string path;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"/workflows/x", true},
      {"/workflows/", true},
      {"/workflows/a/../b", true},
      {"/workflows/a/..", true},
      {"/workflows/a%2F..%2Fb", true},  // still inside, however the agent splits it
      {"/%77orkflows/x", true},         // an escaped unreserved letter is that letter
      {"/workflows/..", false},
      {"/workflows/../api", false},
      {"/workflows/%2e%2e/api", false},
      {"/workflows/%2E./api", false},
      {"/workflows/x/../../api", false},
      {"/workflows/..%2fapi", false},
      {"/workflows/..%2Fapi", false},
      {"/workflows/..\\api", false},
      {"/workflows/..%5capi", false},
      {"/workflows/x/..;/..;/api", false},
      {"/workflows%2F../api", false},
      {"/api/clusters", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathStaysUnder(c.path, kForwardedPrefix), c.stays) << c.path;
  }

  // What stays is forwarded without its dot-segments; the query is untouched.
  auto client = boost::asio::ip::make_address("127.0.0.1");
  auto r =
      RewriteRequest(Head(bhttp::verb::get, "/workflows/a/./b/../c?p=../x", {}), Agent(), client);
  EXPECT_EQ(r.value.target, "/workflows/a/c?p=../x");
  r = RewriteRequest(Head(bhttp::verb::get, "http://front/workflows/a/%2e%2e/b", {}), Agent(),
                     client);
  EXPECT_EQ(r.value.target, "/workflows/b");
}

// What the proxy refuses before forwarding anything: any transfer coding but a
// single final chunked (the body's end would be unknown and its bytes read as
// the next request), conflicting lengths, paths that leave /workflows/, and an
// X-Forwarded-For line too long to build.
TEST(CheckRequestHeadTest, RefusesWhatCannotBeForwardedSafely) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Fields fields;
    unsigned status;
    std::string target = "/workflows/x";
    unsigned version = 11;
  };
  const std::string part(40000, '1');
  const std::vector<Case> cases = {
      {"plain", {}, 0},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 0},
      {"chunked in capitals", {{"Transfer-Encoding", "Chunked"}}, 0},
      {"empty elements", {{"Transfer-Encoding", " , chunked"}}, 0},
      {"content length", {{"Content-Length", "5"}}, 0},
      {"equal lengths", {{"Content-Length", "5"}, {"Content-Length", "5, 5"}}, 0},
      {"xchunked", {{"Transfer-Encoding", "xchunked"}}, 501},
      {"identity", {{"Transfer-Encoding", "identity"}}, 501},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"two lines", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 501},
      {"chunked then identity", {{"Transfer-Encoding", "chunked, identity"}}, 400},
      {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
      {"chunked with parameter", {{"Transfer-Encoding", "chunked;q=1"}}, 400},
      {"not a token", {{"Transfer-Encoding", "chun ked"}}, 400},
      {"empty", {{"Transfer-Encoding", ""}}, 400},
      {"with length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, 400},
      {"in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 400, "/workflows/x", 10},
      {"differing lengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400},
      {"length list", {{"Content-Length", "5, 6"}}, 400},
      {"signed length", {{"Content-Length", "+5"}}, 400},
      {"dot-segments out", {}, 400, "/workflows/../api/clusters"},
      {"escaped dot-segments out", {}, 400, "/workflows/%2e%2e/api"},
      {"dot-segments in", {}, 0, "/workflows/a/../b"},
      {"forwarded for fits", {{"X-Forwarded-For", std::string(kMaxFieldBytes - 11, '1')}}, 0},
      {"forwarded for too long", {{"X-Forwarded-For", part}, {"x-forwarded-for", part}}, 431},
  };
  auto client = boost::asio::ip::make_address("127.0.0.1");  // 9 bytes, and ", " before it
  for (const auto& c : cases) {
    auto head = Head(bhttp::verb::post, c.target, c.fields);
    head.version(c.version);
    RequestRefusal r = CheckRequestHead(head, client);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.reason;
    EXPECT_EQ(r.reason.empty(), c.status == 0) << c.name;
  }
}

TEST(ProxySettingsTest, ChoosesProxyOrDirect) {
  ProxySettings s("http://user:p%40ss@proxy.internal:3128",
                  "corp.example, .svc.local, 10.0.0.0/8, 192.0.2.5, db.example:5432, *.wild.test");
  struct Case {
    std::string host, port;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"agent.remote", "8080", true},  {"localhost", "8080", false},
      {"127.0.0.1", "8080", false},    {"127.9.9.9", "8080", false},
      {"::1", "8080", false},          {"corp.example", "80", false},
      {"a.corp.example", "80", false}, {"notcorp.example", "80", true},
      {"svc.local", "80", true},       {"x.svc.local", "80", false},
      {"10.20.30.40", "80", false},    {"11.0.0.1", "80", true},
      {"192.0.2.5", "80", false},      {"db.example", "5432", false},
      {"db.example", "80", true},      {"a.wild.test", "80", false},
  };
  for (const auto& c : cases) {
    auto r = s.ProxyFor(c.host, c.port);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.has_value(), c.proxied) << c.host << ":" << c.port;
  }
  auto p = s.ProxyFor("agent.remote", "80").value;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "proxy.internal");
  EXPECT_EQ(p->port, "3128");
  EXPECT_EQ(p->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  // host:port without a scheme; "*" sends everything direct.
  EXPECT_EQ(ProxySettings("proxy:8000", "").ProxyFor("a.b", "1").value->port, "8000");
  EXPECT_FALSE(ProxySettings("proxy:8000", "*").ProxyFor("a.b", "1").value);
  EXPECT_FALSE(ProxySettings("", "").ProxyFor("a.b", "1").value);
  auto bad = ProxySettings("socks5://proxy:1080", "").ProxyFor("a.b", "1");
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(ProxySettings("socks5://proxy:1080", "").ProxyFor("localhost", "1").err);
}

std::string Gunzip(std::string_view in, std::size_t feed, Error* err) {
  GzipDecoder d;
  std::string out;
  char buf[1000];
  for (std::size_t at = 0; at < in.size(); at += feed) {
    std::string_view piece = in.substr(at, feed);
    d.Feed(piece.data(), piece.size());
    for (;;) {
      auto r = d.Read(buf, sizeof buf);
      if (r.err) {
        *err = r.err;
        return out;
      }
      if (r.value == 0) break;
      out.append(buf, r.value);
    }
  }
  *err = d.Finish();
  return out;
}

TEST(GzipDecoderTest, DecodesAcrossAnyPieceBoundaries) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  std::string gz = GzipForTest(text);
  for (std::size_t feed : {1ul, 7ul, 512ul, gz.size()}) {
    Error err;
    EXPECT_EQ(Gunzip(gz, feed, &err), text) << feed;
    EXPECT_FALSE(err) << err.Text();
  }
  // Two members in a row, and a header with a file name.
  std::string named = GzipForTest("second");
  named[3] = 0x08;
  named.insert(10, std::string("name.txt\0", 9));
  Error err;
  EXPECT_EQ(Gunzip(GzipForTest("first ") + named, 3, &err), "first second");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Gunzip("", 1, &err), "");
  EXPECT_FALSE(err);
}

TEST(GzipDecoderTest, RefusesBrokenInput) {
  std::string gz = GzipForTest("some text to compress, some text to compress");
  Error err;
  Gunzip(gz.substr(0, gz.size() - 3), 5, &err);
  EXPECT_EQ(err.Text(), "gzip: unexpected EOF");
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 1;
  Gunzip(bad_crc, 5, &err);
  EXPECT_EQ(err.Text(), "gzip: invalid checksum");
  Gunzip("plain text", 4, &err);
  EXPECT_EQ(err.Text(), "gzip: invalid header");
  Gunzip(gz + "junk", 4, &err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace morla::proxy
