// The diagnosis API of the real morla-server over a real workflow log directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
  // The header of no-json.jsonl was read at start-up; now no line parses.
  WriteLog("no-json.jsonl", "garbage\n");

  EXPECT_THAT(ListedUUIDs(), ::testing::ElementsAre("wf 2", "wf-1", "wf-long", "wf-nojson"));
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
      {"/api/diagnosis/wf-nojson/detail", 200, "null"},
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

}  // namespace
}  // namespace morla::test
