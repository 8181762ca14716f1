// The diagnosis API of the real morla-server over a real workflow log directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Header(std::string_view uuid, std::string_view prompt = "why is p99 up?") {
  return R"({"runtime":"2025-03-14 09:26:53","additional_info":{"user_query":")" +
         std::string(prompt) + R"(","workflow_id":")" + std::string(uuid) + R"("}})";
}

template <class F>
bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class DiagnosisApiTest : public ::testing::Test {
 protected:
  // Starts the server and waits until it answers HTTP.
  void Start() {
    Error err = server_->StartServing();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(WaitUntil([&] { return !Get("/api/diagnosis").err; }));
  }

  Result<HttpResponse> Get(std::string_view target) {
    return HttpGet(server_->config.server_port, target);
  }
  HttpResponse MustGet(std::string_view target) {
    auto r = Get(target);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // The uuids of the list, sorted; the list itself comes in no defined order.
  std::vector<std::string> ListedUUIDs() {
    HttpResponse r = MustGet("/api/diagnosis");
    std::vector<std::string> uuids;
    if (r.status != 200) return {"<status " + std::to_string(r.status) + ">"};
    boost::json::value v = boost::json::parse(r.body);
    if (v.is_null()) return uuids;
    for (const auto& item : v.as_array()) uuids.emplace_back(item.at("uuid").as_string());
    std::sort(uuids.begin(), uuids.end());
    return uuids;
  }

  void WriteLog(const std::string& name, std::string_view content) {
    server_->dir.WriteFile(fs::path("workflow-logs") / name, content);
  }
  fs::path LogDir() const { return server_->dir / "workflow-logs"; }

  std::unique_ptr<TestServer> server_ = [] {
    auto s = TestServer::Create();
    EXPECT_FALSE(s.err) << s.err.Text();
    return std::move(s.value);
  }();
};

TEST_F(DiagnosisApiTest, MissingDirectoryAtStartUp) {
  ASSERT_TRUE(server_);
  server_->config.workflow_log_dir = (server_->dir / "no-such-dir").string();
  Start();

  // An error record for the watcher, then the info record, and the server runs on.
  const std::string out = server_->process->Stdout();
  const auto error =
      out.find(R"(msg="failed to start diagnosis watcher: workflow log directory not exist")");
  const auto started = out.find(R"(msg="start diagnosis watcher")");
  ASSERT_NE(error, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  const auto line_start = out.rfind('\n', error);
  EXPECT_THAT(out.substr(line_start + 1, error - line_start), HasSubstr("level=ERROR"));
  EXPECT_LT(error, started);

  HttpResponse list = MustGet("/api/diagnosis");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "null");
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");

  HttpResponse detail = MustGet("/api/diagnosis/anything/detail");
  EXPECT_EQ(detail.status, 500);
  EXPECT_EQ(detail.body, R"({"error":"failed to get diagnosis detail: diagnosis log not found"})");
  EXPECT_TRUE(server_->process->Running());
}

TEST_F(DiagnosisApiTest, ListAndDetail) {
  ASSERT_TRUE(server_);
  // The first line limit; LongLinesAndTheLineLimit has the configured ones.
  server_->config.extra = "diagnosis:\n  maxLineBytes: 0\n";
  WriteLog("run-1.jsonl",
           Header("wf-1", R"(<b> & \"q\")") + "\r\n" +
               "{\"z\":1,\"a\":{\"y\":[1.50,9007199254740993,-0],\"x\":null},\"z\":2}\n"
               "not json\n"
               "\n"
               "null\n"
               "\"\xE2\x80\xA8\"\n"
               "{\"cut\":");
  WriteLog("run-2.jsonl", Header("wf 2"));
  WriteLog("too-long.jsonl",
           Header("wf-long") + "\n{\"ok\":1}\n\"" + std::string(65536, 'x') + "\"\n");
  WriteLog("no-json.jsonl", Header("wf-nojson"));
  WriteLog("RUN.JSONL", Header("wf-upper"));
  Start();
  // The header of no-json.jsonl was read at start-up; now no line parses, so
  // the run leaves the index once the change is seen.
  WriteLog("no-json.jsonl", "garbage\n");
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs().size() == 3; }));

  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf 2", "wf-1", "wf-long"));
  HttpResponse list = MustGet("/api/diagnosis");
  EXPECT_THAT(list.body, HasSubstr(R"({"filename":"run-1.jsonl","time":"2025-03-14 09:26:53",)"
                                   R"("prompt":"\u003cb\u003e \u0026 \"q\"","uuid":"wf-1"})"));

  HttpResponse detail = MustGet("/api/diagnosis/wf-1/detail");
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      detail.body,
      R"([{"additional_info":{"user_query":"\u003cb\u003e \u0026 \"q\"","workflow_id":"wf-1"},)"
      R"("runtime":"2025-03-14 09:26:53"},)"
      R"({"a":{"x":null,"y":[1.5,9007199254740993,-0]},"z":2},null,"\u2028"])");

  // The id is taken decoded from the path.
  HttpResponse spaced = MustGet("/api/diagnosis/wf%202/detail");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_THAT(spaced.body, HasSubstr(R"("workflow_id":"wf 2")"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/diagnosis/wf-nojson/detail", 500,
       R"({"error":"failed to get diagnosis detail: diagnosis log not found"})"},
      {"/api/diagnosis/wf-long/detail", 500,
       R"({"error":"failed to get diagnosis detail: failed to read log file"})"},
      {"/api/diagnosis/wf-upper/detail", 500,
       R"({"error":"failed to get diagnosis detail: diagnosis log not found"})"},
      {"/api/diagnosis//detail", 400, R"({"error":"id is required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = MustGet(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DiagnosisApiTest, IndexFollowsTheDirectory) {
  ASSERT_TRUE(server_);
  WriteLog("a.jsonl", Header("wf-a"));
  Start();
  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf-a"));

  WriteLog("b.jsonl", Header("wf-b"));
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs().size() == 2; }));
  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf-a", "wf-b"));

  fs::rename(LogDir() / "b.jsonl", LogDir() / "c.jsonl");
  EXPECT_TRUE(WaitUntil([&] {
    HttpResponse r = MustGet("/api/diagnosis");
    return r.body.find(R"("filename":"c.jsonl")") != std::string::npos;
  }));
  HttpResponse moved = MustGet("/api/diagnosis/wf-b/detail");
  EXPECT_EQ(moved.status, 200);

  fs::remove(LogDir() / "a.jsonl");
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs() == std::vector<std::string>{"wf-b"}; }));
  fs::remove(LogDir() / "c.jsonl");
  EXPECT_TRUE(WaitUntil([&] { return MustGet("/api/diagnosis").body == "null"; }));
}

// ---- answers too large to hold whole ----

// A log whose lines are already in the form the detail writes them, so that
// the answer is known: every JSON line, joined by commas, in brackets.
struct KnownLog {
  std::string content;
  std::string body;
};

KnownLog MakeLog(std::string_view uuid, std::size_t min_bytes) {
  KnownLog log;
  const std::string header = R"({"additional_info":{"user_query":"q","workflow_id":")" +
                             std::string(uuid) + R"("},"runtime":"r"})";
  log.content = header + "\r\n";
  log.body = "[" + header;
  for (int i = 0; log.content.size() < min_bytes; ++i) {
    const std::string record = R"({"i":)" + std::to_string(i) +
                               R"(,"msg":"step \u003cok\u003e \u2028 诊断",)"
                               R"("tags":[1,2.5,null]})";
    log.content += record + (i % 7 == 0 ? "\r\n" : "\n");
    log.body += "," + record;
    if (i % 1000 == 0) log.content += "not json\n\n";
  }
  log.body += "]";
  return log;
}

// A plain blocking socket, for what the HTTP client does not do: speak
// HTTP/1.0, or stop reading.
class RawClient {
 public:
  // `receive_buffer`: a small kernel buffer makes a client that does not read
  // hold back the server soon.
  RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything up to the end of the connection; false when it ended otherwise
  // (a reset, or 30 seconds without a byte).
  bool ReadToEnd(std::string& out) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The peak resident size of a process, in bytes (VmHWM); 0 when unknown.
std::size_t PeakRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(DiagnosisApiTest, LargeDetailIsStreamedAsTheSameBytes) {
  ASSERT_TRUE(server_);
  const KnownLog small = MakeLog("small", 10 * 1024);
  const KnownLog big = MakeLog("big", 5 << 20);
  WriteLog("small.jsonl", small.content);
  WriteLog("big.jsonl", big.content);
  Start();

  // A small answer keeps its length.
  HttpResponse s = MustGet("/api/diagnosis/small/detail");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, small.body);
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(small.body.size()));
  EXPECT_EQ(s.Header("Transfer-Encoding"), "");

  // A large one goes out in chunks, with the same bytes.
  HttpResponse b = MustGet("/api/diagnosis/big/detail");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(b.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(b.Header("Content-Length"), "");
  EXPECT_FALSE(b.Header("Date").empty());
  EXPECT_TRUE(b.body == big.body) << b.body.size() << " bytes instead of " << big.body.size();

  // The connection serves further requests after a streamed answer.
  HttpConnection conn;
  ASSERT_FALSE(conn.Connect("127.0.0.1", server_->config.server_port));
  for (int round = 0; round < 2; ++round) {
    auto again = conn.Request("GET", "/api/diagnosis/big/detail");
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_TRUE(again.value.body == big.body);
    auto ping = conn.Request("GET", "/ping");
    ASSERT_FALSE(ping.err) << ping.err.Text();
    EXPECT_EQ(ping.value.body, R"({"message":"pong"})");
  }

  // An HTTP/1.0 client gets the body up to the close of the connection.
  RawClient old(server_->config.server_port);
  ASSERT_TRUE(old.Connected());
  ASSERT_TRUE(old.Send("GET /api/diagnosis/big/detail HTTP/1.0\r\n\r\n"));
  std::string raw;
  ASSERT_TRUE(old.ReadToEnd(raw));
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = raw.substr(0, head_end + 2);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Transfer-Encoding")));
  EXPECT_TRUE(raw.substr(head_end + 4) == big.body);

  // One request log line per answer, with its status.
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOf(server_->process->Stdout(), "\"/api/diagnosis/big/detail\"") == 4; }));
  const std::string out = server_->process->Stdout();
  EXPECT_EQ(CountOf(out, "| 200 |"), CountOf(out, "| GET "));
  EXPECT_EQ(CountOf(out, "streamed answer cut off"), 0u);
}

// Clients that stop reading hold the server back only until the send time
// limit; meanwhile each holds a few MiB, not its whole answer.
TEST_F(DiagnosisApiTest, ClientsThatStopReadingAreCutOff) {
  ASSERT_TRUE(server_);
  server_->config.extra = "server:\n  sendTimeout: 1\n";
  const KnownLog big = MakeLog("big", 40 << 20);
  WriteLog("big.jsonl", big.content);
  Start();
  const std::size_t rss_before = PeakRss(server_->process->Pid());

  constexpr int kClients = 4;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->config.server_port, 4096));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send("GET /api/diagnosis/big/detail HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountOf(server_->process->Stdout(),
                       "streamed answer cut off: the client took "
                       "nothing for 1s") == kClients;
      },
      std::chrono::seconds(120)))
      << server_->process->Stdout();
  const std::size_t rss_peak = PeakRss(server_->process->Pid());

  // Each cut-off connection ends without the end of its body.
  for (auto& c : clients) {
    std::string got;
    c->ReadToEnd(got);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, ::testing::Not(::testing::EndsWith("0\r\n\r\n")));
  }
  HttpResponse ping = MustGet("/ping");
  EXPECT_EQ(ping.status, 200);

#if !defined(__SANITIZE_ADDRESS__)
  // Whole answers would have held 40 MB of records and the 40 MB body per client.
  RecordProperty("peak_rss_mib", std::to_string(rss_peak >> 20));
  EXPECT_LT(rss_peak, rss_before + (64u << 20))
      << "peak " << (rss_peak >> 20) << " MiB, " << (rss_before >> 20) << " MiB before";
#else
  (void)rss_before;
  (void)rss_peak;
#endif
}

// Lines up to the configured limit are read, the header included; a longer
// line still makes the run unreadable, also when it lies past the part of a
// large answer that would be sent first.
TEST_F(DiagnosisApiTest, LongLinesAndTheLineLimit) {
  ASSERT_TRUE(server_);
  constexpr std::size_t kLimit = 2'000'000;
  server_->config.extra = "diagnosis:\n  maxLineBytes: " + std::to_string(kLimit) + "\n";
  auto long_string = [](std::size_t line_bytes) {
    return "\"" + std::string(line_bytes - 2, 'x') + "\"";
  };
  const std::string long_header =
      R"({"additional_info":{"workflow_id":"long-head"},"pad":)" + long_string(kLimit - 54) + "}";
  ASSERT_EQ(long_header.size(), kLimit);
  WriteLog("long-head.jsonl", long_header + "\n{\"after\":1}\n");
  WriteLog("too-long-head.jsonl", R"({"additional_info":{"workflow_id":"too-long-head"},"pad":)" +
                                      long_string(kLimit - 57) + "}\n");
  WriteLog("long-line.jsonl", Header("long-line") + "\n" + long_string(65536) + "\n" +
                                  long_string(kLimit) + "\n{\"after\":1}\n");
  const KnownLog large = MakeLog("late-long-line", 3 << 20);
  WriteLog("late-long-line.jsonl", large.content + long_string(kLimit + 1) + "\n");
  Start();

  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("late-long-line", "long-head", "long-line"));
  HttpResponse head = MustGet("/api/diagnosis/long-head/detail");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.size(), kLimit + 14);  // [header,{"after":1}]
  HttpResponse line = MustGet("/api/diagnosis/long-line/detail");
  EXPECT_EQ(line.status, 200);
  EXPECT_THAT(line.body, HasSubstr("," + long_string(kLimit) + ",{\"after\":1}]"));
  HttpResponse late = MustGet("/api/diagnosis/late-long-line/detail");
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, R"({"error":"failed to get diagnosis detail: failed to read log file"})");
}

// The log directory deleted while the server runs, then created again.
TEST_F(DiagnosisApiTest, DirectoryRemovedAndCreatedAgain) {
  ASSERT_TRUE(server_);
  WriteLog("a.jsonl", Header("wf-a"));
  Start();
  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf-a"));

  fs::remove_all(LogDir());
  EXPECT_TRUE(WaitUntil([&] { return MustGet("/api/diagnosis").body == "null"; }));
  EXPECT_TRUE(server_->process->WaitForOutput("workflow log directory is gone"));
  EXPECT_THAT(server_->process->Stdout(), HasSubstr("level=WARN"));

  fs::create_directory(LogDir());
  WriteLog("b.jsonl", Header("wf-b"));
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs() == std::vector<std::string>{"wf-b"}; }));
  EXPECT_TRUE(server_->process->WaitForOutput("watching workflow log directory again"));
  WriteLog("c.jsonl", Header("wf-c"));
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs().size() == 2; }));
  EXPECT_EQ(MustGet("/api/diagnosis/wf-c/detail").status, 200);
}

// Two files with one workflow id: the later one answers; once it is deleted,
// the other one answers again. A file emptied while indexed leaves the index.
TEST_F(DiagnosisApiTest, SharedIdsAndEmptiedFiles) {
  ASSERT_TRUE(server_);
  WriteLog("a.jsonl", Header("wf-s", "from a"));
  WriteLog("b.jsonl", Header("wf-s", "from b"));
  WriteLog("t.jsonl", Header("wf-t"));
  Start();
  auto prompt = [&] {
    HttpResponse r = MustGet("/api/diagnosis/wf-s/detail");
    if (r.status != 200) return r.body;
    return std::string(
        boost::json::parse(r.body).at(0).at("additional_info").at("user_query").as_string());
  };
  EXPECT_EQ(prompt(), "from b");
  fs::remove(LogDir() / "b.jsonl");
  EXPECT_TRUE(WaitUntil([&] { return prompt() == "from a"; })) << prompt();
  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf-s", "wf-t"));

  WriteLog("t.jsonl", "");
  EXPECT_TRUE(WaitUntil([&] { return ListedUUIDs() == std::vector<std::string>{"wf-s"}; }));
  HttpResponse gone = MustGet("/api/diagnosis/wf-t/detail");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"error":"failed to get diagnosis detail: diagnosis log not found"})");
}

}  // namespace
}  // namespace morla::test
