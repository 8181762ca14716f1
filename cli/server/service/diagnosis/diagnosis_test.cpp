#include "cli/server/service/diagnosis/diagnosis.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/server/service/diagnosis/internal.h"
#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/test_files.h"
#include "pkg/logger/logger.h"

namespace morla::diagnosis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Header(std::string_view uuid, std::string_view prompt = "ask",
                   std::string_view time = "2025-03-14 09:26:53") {
  return R"({"runtime":")" + std::string(time) + R"(","additional_info":{"user_query":")" +
         std::string(prompt) + R"(","workflow_id":")" + std::string(uuid) + R"("}})";
}

// The log records of the whole test program go to one file; each test reads
// what was written since it started.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  void Mark() { mark_ = ::lseek(fd_, 0, SEEK_END); }
  std::string Since() const {
    std::string text;
    char buf[65536];
    off_t at = mark_;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  LogCapture() {
    std::string path = (fs::temp_directory_path() / "morla-diag-log-XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    ::unlink(path.c_str());
    logger::Init({"debug", fd_});
  }
  int fd_;
  off_t mark_ = 0;
};

class DiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Mark();
    UseDir(dir_.Path().string());
  }
  void TearDown() override { StopEvents(); }

  // A new service over `dir` with the default options.
  void UseDir(std::string dir) {
    dir_used_ = std::move(dir);
    SetOptions({});
  }
  // A new service over the directory in use with `options`.
  void SetOptions(Options options) {
    options.dir = dir_used_;
    svc_ = std::make_unique<Service>(options);
  }
  // A new service with `options` whose watcher runs on io_.
  Error Start(Options options = {}) {
    SetOptions(options);
    return svc_->Start(io_.get_executor());
  }

  // Runs the event task on a thread of its own, as the server's pool would.
  void RunEvents() {
    if (!events_.joinable()) events_ = std::thread([this] { io_.run(); });
  }
  void StopEvents() {
    if (svc_) svc_->Stop();
    work_.reset();
    io_.stop();
    if (events_.joinable()) events_.join();
  }

  std::map<std::string, DiagnosisItem> ByUUID() {
    std::map<std::string, DiagnosisItem> out;
    for (auto& item : svc_->Index().Entries()) out[item.UUID] = item;
    return out;
  }
  std::map<std::string, DiagnosisItem> ByFile() {
    std::map<std::string, DiagnosisItem> out;
    for (auto& item : svc_->Index().Entries()) out[item.Filename] = item;
    return out;
  }
  // Waits until the entry for `uuid` names `filename` (or, with an empty
  // filename, until there is no entry for `uuid`).
  bool WaitFor(const std::string& uuid, const std::string& filename) {
    return test::WaitUntil(
        [&] {
          auto item = svc_->Index().Load(uuid);
          return filename.empty() ? !item : item && item->Filename == filename;
        },
        std::chrono::seconds(60));
  }
  std::string Log() const { return LogCapture::Get().Since(); }

  test::ScratchDir dir_;
  test::ScratchDir outside_;
  std::string dir_used_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread events_;
  std::unique_ptr<Service> svc_;  // destroyed before io_
};

// ---- start-up scan ----

TEST_F(DiagnosisTest, ScanIndexesInNameOrderSoTheLastNameWins) {
  // Created in reverse of byte order; "B" < "a" < "a_" in bytes, not in a locale.
  dir_.Write("a_.jsonl", Header("shared", "from a_"));
  dir_.Write("a.jsonl", Header("shared", "from a"));
  dir_.Write("B.jsonl", Header("shared", "from B"));
  dir_.Write("c.jsonl", Header("other"));
  ASSERT_FALSE(svc_->Scan());

  auto items = ByUUID();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["shared"],
            (DiagnosisItem{"a_.jsonl", "2025-03-14 09:26:53", "from a_", "shared"}));
  EXPECT_EQ(items["other"].Filename, "c.jsonl");
  EXPECT_THAT(Log(), Not(HasSubstr("level=")));  // the scan logs nothing
}

TEST_F(DiagnosisTest, OnlyEntriesEndingInJsonlAreIndexed) {
  dir_.Write(".jsonl", Header("bare"));
  dir_.Write("upper.JSONL", Header("upper"));
  dir_.Write("x.jsonl.bak", Header("suffix"));
  dir_.Write("jsonl", Header("noDot"));
  fs::create_directory(dir_ / "dir.jsonl");
  dir_.Write("dir.jsonl/inner.jsonl", Header("inner"));
  fs::create_directory(dir_ / "sub");
  dir_.Write("sub/deep.jsonl", Header("deep"));
  outside_.Write("target.jsonl", Header("linked"));
  fs::create_symlink(outside_ / "target.jsonl", dir_ / "link.jsonl");
  ASSERT_FALSE(svc_->Scan());

  auto items = ByUUID();
  std::vector<std::string> uuids;
  for (auto& [uuid, item] : items) uuids.push_back(uuid);
  EXPECT_THAT(uuids, ::testing::ElementsAre("bare", "linked"));
  EXPECT_EQ(items["bare"].Filename, ".jsonl");
  EXPECT_EQ(items["linked"].Filename, "link.jsonl");
}

TEST_F(DiagnosisTest, HeaderRules) {
  // The first line limit (a configured 0); LongLinesUpToTheLimitAreRead has the others.
  SetOptions({.max_line_bytes = 0});
  const std::size_t kMaxLineBytes = kLegacyMaxLine + 1;
  struct Case {
    std::string file;
    std::string content;
    std::optional<DiagnosisItem> want;
  };
  auto padded = [&](std::size_t line_bytes, std::string_view uuid) {
    std::string head =
        R"({"additional_info":{"workflow_id":")" + std::string(uuid) + R"("},"pad":")";
    return head + std::string(line_bytes - head.size() - 2, 'p') + "\"}";
  };
  const std::vector<Case> cases = {
      {"full.jsonl", Header("full", "q", "t") + "\n{\"more\":1}\n",
       DiagnosisItem{"full.jsonl", "t", "q", "full"}},
      {"crlf.jsonl", Header("crlf", "q", "t") + "\r\nnext\r\n",
       DiagnosisItem{"crlf.jsonl", "t", "q", "crlf"}},
      {"no-newline.jsonl", R"({"additional_info":{"workflow_id":"nonl"}})",
       DiagnosisItem{"no-newline.jsonl", "", "", "nonl"}},
      {"runtime-number.jsonl", R"({"runtime":5,"additional_info":{"workflow_id":"rtnum"}})",
       DiagnosisItem{"runtime-number.jsonl", "", "", "rtnum"}},
      {"query-number.jsonl", R"({"additional_info":{"user_query":1,"workflow_id":"qnum"}})",
       DiagnosisItem{"query-number.jsonl", "", "", "qnum"}},
      {"empty-id.jsonl", R"({"runtime":"r","additional_info":{"workflow_id":""}})",
       DiagnosisItem{"empty-id.jsonl", "r", "", ""}},
      {"extra-keys.jsonl", R"({"x":[1,{}],"additional_info":{"workflow_id":"extra","y":null}})",
       DiagnosisItem{"extra-keys.jsonl", "", "", "extra"}},
      {"repeated.jsonl",
       R"({"additional_info":{"workflow_id":"first"},"additional_info":{"workflow_id":"last"}})",
       DiagnosisItem{"repeated.jsonl", "", "", "last"}},
      {"bad-utf8.jsonl", "{\"additional_info\":{\"workflow_id\":\"u\xFF\"}}",
       DiagnosisItem{"bad-utf8.jsonl", "", "", "u\xEF\xBF\xBD"}},
      {"huge-exponent.jsonl", R"({"n":0e99999999999,"additional_info":{"workflow_id":"hexp"}})",
       DiagnosisItem{"huge-exponent.jsonl", "", "", "hexp"}},
      {"longest.jsonl", padded(kMaxLineBytes - 1, "longest") + "\n",
       DiagnosisItem{"longest.jsonl", "", "", "longest"}},
      {"too-long.jsonl", padded(kMaxLineBytes, "toolong") + "\n", std::nullopt},
      {"id-number.jsonl", R"({"additional_info":{"workflow_id":7}})", std::nullopt},
      {"id-missing.jsonl", R"({"additional_info":{"user_query":"q"}})", std::nullopt},
      {"info-missing.jsonl", R"({"runtime":"r","workflow_id":"top"})", std::nullopt},
      {"info-string.jsonl", R"({"additional_info":"x"})", std::nullopt},
      {"info-array.jsonl", R"({"additional_info":[{"workflow_id":"arr"}]})", std::nullopt},
      {"info-null.jsonl", R"({"additional_info":null})", std::nullopt},
      {"repeated-bad.jsonl", R"({"additional_info":{"workflow_id":"gone"},"additional_info":5})",
       std::nullopt},
      {"array.jsonl", R"([{"additional_info":{"workflow_id":"inarray"}}])", std::nullopt},
      {"null.jsonl", "null\n", std::nullopt},
      {"not-json.jsonl", "workflow_id: x\n", std::nullopt},
      {"empty.jsonl", "", std::nullopt},
      {"blank-first.jsonl", "\n" + Header("second-line"), std::nullopt},
  };
  for (const Case& c : cases) dir_.Write(c.file, c.content);
  ASSERT_FALSE(svc_->Scan());

  auto items = ByFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = items.find(c.file);
    if (!c.want) {
      EXPECT_EQ(it, items.end());
      continue;
    }
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->second, *c.want);
  }
}

TEST_F(DiagnosisTest, ScanErrors) {
  UseDir(dir_ / "missing");
  EXPECT_EQ(svc_->Scan().Text(), "workflow log directory not exist");
  EXPECT_EQ(svc_->Scan().Kind(), ErrorKind::kNotFound);

  UseDir("");
  EXPECT_EQ(svc_->Scan().Text(), "workflow log directory not exist");
  EXPECT_EQ(svc_->Scan().Kind(), ErrorKind::kNotFound);

  std::string file = dir_.Write("plain", "");
  UseDir(file);
  EXPECT_EQ(svc_->Scan().Text(), "failed to read log directory");
}

// ---- list and detail ----

TEST_F(DiagnosisTest, ListIsAbsentWhenEmpty) {
  Result<DiagnosisList> list = svc_->List();
  EXPECT_FALSE(list.err);
  EXPECT_FALSE(list.value.has_value());

  dir_.Write("a.jsonl", Header("a"));
  dir_.Write("b.jsonl", Header("b"));
  ASSERT_FALSE(svc_->Scan());
  list = svc_->List();
  ASSERT_TRUE(list.value.has_value());
  EXPECT_EQ(list.value->size(), 2u);
  EXPECT_EQ(json::Encode(DiagnosisItem{"f", "", "", ""}),
            R"({"filename":"f","time":"","prompt":"","uuid":""})");
}

std::string Joined(const DiagnosisRecords& records) {
  if (!records) return "null";
  std::string out;
  for (const auto& r : *records) out += (out.empty() ? "" : "|") + r.text;
  return out;
}

TEST_F(DiagnosisTest, DetailReEncodesEveryLineThatParses) {
  const std::string content =
      Header("run", "q", "t") + "\r\n" +
      "\n"
      "not json\n"
      "null\n"
      "{\"b\":1,\"a\":{\"d\":[1,2.50,9007199254740993],\"c\":\"<x>\"},\"b\":2}\r\n"
      "  42  \n"
      "\"text\"\n"
      "[]\n"
      "{\"partial\":";  // a last line still being written
  dir_.Write("run.jsonl", content);
  ASSERT_FALSE(svc_->Scan());

  Result<DiagnosisRecords> detail = svc_->Detail("run");
  ASSERT_FALSE(detail.err) << detail.err.Text();
  EXPECT_EQ(Joined(detail.value),
            R"({"additional_info":{"user_query":"q","workflow_id":"run"},"runtime":"t"})"
            "|null"
            R"(|{"a":{"c":"\u003cx\u003e","d":[1,2.5,9007199254740993]},"b":2})"
            "|42|\"text\"|[]");
}

TEST_F(DiagnosisTest, DetailOfAFileWithoutJsonIsAbsent) {
  dir_.Write("run.jsonl", Header("run"));
  ASSERT_FALSE(svc_->Scan());
  dir_.Write("run.jsonl", "garbage\n\n{\n");
  Result<DiagnosisRecords> detail = svc_->Detail("run");
  EXPECT_FALSE(detail.err);
  EXPECT_FALSE(detail.value.has_value());
}

TEST_F(DiagnosisTest, DetailErrors) {
  SetOptions({.max_line_bytes = 0});  // the first line limit
  const std::size_t kMaxLineBytes = kLegacyMaxLine + 1;
  dir_.Write("long.jsonl", Header("long") + "\n{\"ok\":1}\n\"" + std::string(kMaxLineBytes, 'x') +
                               "\"\n{\"after\":1}\n");
  dir_.Write("longest.jsonl",
             Header("longest") + "\n\"" + std::string(kMaxLineBytes - 3, 'x') + "\"\n");
  dir_.Write("gone.jsonl", Header("gone"));
  ASSERT_FALSE(svc_->Scan());
  fs::remove(dir_ / "gone.jsonl");

  EXPECT_EQ(svc_->Detail("nope").err.Text(), "diagnosis log not found");
  EXPECT_EQ(svc_->Detail("nope").err.Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(svc_->Detail("long").err.Text(), "failed to read log file");
  EXPECT_EQ(svc_->Detail("gone").err.Text(), "failed to open log file");
  // The file went after it was indexed: the run is gone.
  EXPECT_EQ(svc_->Detail("gone").err.Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(svc_->Detail("long").err.Kind(), ErrorKind::kInternal);
  Result<DiagnosisRecords> longest = svc_->Detail("longest");
  ASSERT_FALSE(longest.err);
  ASSERT_TRUE(longest.value.has_value());
  EXPECT_EQ(longest.value->size(), 2u);
}

// Lines up to the configured limit are read like any other, the header
// included; only a longer line makes the file unreadable.
TEST_F(DiagnosisTest, LongLinesUpToTheLimitAreRead) {
  auto padded_header = [](std::size_t line_bytes, std::string_view uuid) {
    std::string head =
        R"({"additional_info":{"workflow_id":")" + std::string(uuid) + R"("},"pad":")";
    return head + std::string(line_bytes - head.size() - 2, 'p') + "\"}";
  };
  auto record = [](std::size_t line_bytes) {
    return "\"" + std::string(line_bytes - 2, 'r') + "\"";
  };
  struct Case {
    std::int64_t setting;
    std::size_t line;  // bytes of the long header and of the long record
    bool readable;
  };
  const std::vector<Case> cases = {
      {config::kDefaultMaxLineBytes, 65536, true},
      {config::kDefaultMaxLineBytes, 3 << 20, true},
      {config::kDefaultMaxLineBytes, 16 << 20, true},
      {config::kDefaultMaxLineBytes, (16 << 20) + 1, false},
      {1000, 1000, true},
      {1000, 1001, false},
      {0, 65535, true},
      {0, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + " / " + std::to_string(c.line));
    svc_->Index().Clear();
    SetOptions({.max_line_bytes = c.setting});
    dir_.Write("head.jsonl", padded_header(c.line, "head") + "\n{\"after\":1}\n");
    dir_.Write("body.jsonl",
               Header("body") + "\r\n{\"before\":1}\n" + record(c.line) + "\n{\"after\":1}\n");
    ASSERT_FALSE(svc_->Scan());
    EXPECT_EQ(svc_->Index().Load("head").has_value(), c.readable);
    Result<DiagnosisRecords> detail = svc_->Detail("body");
    if (!c.readable) {
      EXPECT_EQ(detail.err.Text(), "failed to read log file");
      continue;
    }
    ASSERT_FALSE(detail.err) << detail.err.Text();
    ASSERT_EQ(detail.value->size(), 4u);
    EXPECT_EQ(detail.value->at(2).text, record(c.line));
    EXPECT_EQ(detail.value->at(3).text, R"({"after":1})");
  }
}

// Reading a run piece by piece gives the same records as reading it whole; a
// settled reader has checked the rest of the file first.
TEST_F(DiagnosisTest, DetailReaderReadsInPieces) {
  class Joiner final : public RecordSink {
   public:
    void Record(std::string_view json) override {
      text += json;
      text += '|';
      ++count;
    }
    std::string text;
    int count = 0;
  };
  std::string content;
  for (int i = 0; i < 5000; ++i) content += R"({"i":)" + std::to_string(i) + R"(,"b":"x"})" + "\n";
  dir_.Write("big.jsonl", Header("big") + "\n" + content);
  SetOptions({.max_line_bytes = 1000});
  dir_.Write("bad.jsonl", Header("bad") + "\n" + content + std::string(1001, 'x') + "\n");
  ASSERT_FALSE(svc_->Scan());

  auto whole = svc_->Detail("big");
  ASSERT_FALSE(whole.err);
  std::string expected;
  for (const auto& r : *whole.value) expected += r.text + "|";

  auto reader = svc_->OpenDetail("big");
  ASSERT_FALSE(reader.err);
  Joiner got;
  Result<bool> step = reader.value->Read(got, 1000);
  ASSERT_FALSE(step.err);
  EXPECT_TRUE(step.value);
  EXPECT_LT(got.count, 100);  // stopped soon after 1,000 bytes
  ASSERT_FALSE(reader.value->Settle());
  // Lines appended after the check are not read: the answer ends where the file ended.
  dir_.Append("big.jsonl", "{\"late\":1}\n");
  while (step.value && !step.err) step = reader.value->Read(got, 1000);
  ASSERT_FALSE(step.err);
  EXPECT_EQ(got.text, expected);

  // The over-long line near the end is found before any of the answer would be sent.
  auto bad = svc_->OpenDetail("bad");
  ASSERT_FALSE(bad.err);
  Joiner some;
  ASSERT_TRUE(bad.value->Read(some, 1000).value);
  EXPECT_EQ(bad.value->Settle().Text(), "failed to read log file");
  EXPECT_EQ(bad.value->Read(some, 1000).err.Text(), "failed to read log file");

  EXPECT_EQ(svc_->OpenDetail("none").err.Text(), "diagnosis log not found");
}

// Whatever a log file holds, the index and the event task go on: the lines
// below reach the JSON parser, the number conversion and the UTF-8 repair.
// (Deep nesting is RecordEncoderTest.DepthLimit's: the parser recurses once
// per level, which sanitizer builds only survive on a large stack.)
TEST_F(DiagnosisTest, HostileContentNeverStopsTheIndex) {
  const std::vector<std::string> lines = {
      std::string(200, '[') + std::string(200, ']'),
      std::string(200, '{') + "}",
      "{\"a\":1e999999}",
      "{\"a\":-1e-999999}",
      "123456789012345678901234567890",
      "\"\\ud800\\udc00\\udfff\"",
      "\"\xff\xfe\xc0\x80\"",
      std::string("\"a\0b\"", 5),
      "{\"k\":1,\"k\":2,\"\xff\":3}",
      "\x1f\x8b\x08\x00",
      "{\"additional_info\":{\"workflow_id\":\"" + std::string(100000, '\\') + "\"}}",
  };
  ASSERT_FALSE(Start());
  RunEvents();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = "hostile-" + std::to_string(i) + ".jsonl";
    dir_.Write(name, lines[i] + "\n");  // as a header
    dir_.Write("body-" + name, Header("body-" + std::to_string(i)) + "\n" + lines[i] + "\n");
  }
  dir_.Write("marker.jsonl", Header("marker"));
  EXPECT_TRUE(WaitFor("marker", "marker.jsonl"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    Result<DiagnosisRecords> detail = svc_->Detail("body-" + std::to_string(i));
    EXPECT_FALSE(detail.err) << detail.err.Text();
  }
  EXPECT_THAT(Log(), Not(HasSubstr("failed to apply")));
  ASSERT_FALSE(svc_->Scan());
}

// ---- the watcher ----

TEST_F(DiagnosisTest, StartFailsWithoutTheDirectory) {
  UseDir(dir_ / "missing");
  EXPECT_EQ(Start().Text(), "workflow log directory not exist");
  UseDir("");
  EXPECT_EQ(Start().Text(), "workflow log directory not exist");
  std::string file = dir_.Write("plain", "");
  UseDir(file + "/sub");
  EXPECT_EQ(Start().Text(), "inotify_add_watch " + file + "/sub: not a directory");
  EXPECT_EQ(svc_->Index().Size(), 0u);
}

// A directory made after the start is scanned and watched from then on.
TEST_F(DiagnosisTest, DirectoryMadeAfterTheStartIsWatched) {
  const std::string dir = dir_ / "later";
  UseDir(dir);
  EXPECT_EQ(Start({.reappear_poll = std::chrono::milliseconds(50)}).Text(),
            "workflow log directory not exist");
  RunEvents();
  std::string tmp = outside_ / "made";
  fs::create_directory(tmp);
  std::ofstream(tmp + "/first.jsonl") << Header("first");
  fs::rename(tmp, dir);
  EXPECT_TRUE(WaitFor("first", "first.jsonl"));
  EXPECT_TRUE(test::WaitUntil([&] {
    return Log().find("watching workflow log directory: " + dir) != std::string::npos;
  })) << Log();
  dir_.Write("later/second.jsonl", Header("second"));
  EXPECT_TRUE(WaitFor("second", "second.jsonl"));
}

TEST_F(DiagnosisTest, ConfiguredDirectoryIsUsedAsWritten) {
  dir_.Write("a.jsonl", Header("cfg"));
  ASSERT_FALSE(Start());
  EXPECT_TRUE(svc_->Index().Load("cfg").has_value());
}

TEST_F(DiagnosisTest, IndexFollowsTheDirectoryWhileRunning) {
  dir_.Write("keep.jsonl", Header("keep"));
  ASSERT_FALSE(Start());
  RunEvents();
  EXPECT_TRUE(WaitFor("keep", "keep.jsonl"));

  // Created with its header.
  dir_.Write("a.jsonl", Header("A"));
  EXPECT_TRUE(WaitFor("A", "a.jsonl"));
  // The entry is stored before its log line is written: wait for the line too.
  EXPECT_TRUE(test::WaitUntil([&] {
    return Log().find("updated cache for uuid: A, file: a.jsonl") != std::string::npos;
  })) << Log();

  // Created empty, indexed once a write completes the first line.
  dir_.Write("late.jsonl", "");
  dir_.Append("late.jsonl", Header("L").substr(0, 10));
  dir_.Append("late.jsonl", Header("L").substr(10) + "\n");
  EXPECT_TRUE(WaitFor("L", "late.jsonl"));

  // Renamed within the directory: the entry follows the new name.
  fs::rename(dir_ / "a.jsonl", dir_ / "b.jsonl");
  EXPECT_TRUE(WaitFor("A", "b.jsonl"));
  EXPECT_THAT(Log(), HasSubstr("removed cache for uuid: A, file: a.jsonl"));

  // Renamed to a name that is not a log name: gone.
  fs::rename(dir_ / "b.jsonl", dir_ / "b.txt");
  EXPECT_TRUE(WaitFor("A", ""));

  // Moved in from outside, then out again.
  outside_.Write("in.jsonl", Header("IN"));
  fs::rename(outside_ / "in.jsonl", dir_ / "in.jsonl");
  EXPECT_TRUE(WaitFor("IN", "in.jsonl"));
  fs::rename(dir_ / "in.jsonl", outside_ / "in.jsonl");
  EXPECT_TRUE(WaitFor("IN", ""));

  // Deleted.
  fs::remove(dir_ / "late.jsonl");
  EXPECT_TRUE(WaitFor("L", ""));

  // Files below a subdirectory are never seen.
  fs::create_directory(dir_ / "sub.jsonl");
  dir_.Write("sub.jsonl/deep.jsonl", Header("deep"));
  dir_.Write("marker.jsonl", Header("marker"));
  EXPECT_TRUE(WaitFor("marker", "marker.jsonl"));
  EXPECT_FALSE(svc_->Index().Load("deep").has_value());
  EXPECT_TRUE(svc_->Index().Load("keep").has_value());
}

TEST_F(DiagnosisTest, SharedWorkflowIdAndRewrittenHeaders) {
  dir_.Write("one.jsonl", Header("same", "one"));
  dir_.Write("two.jsonl", Header("same", "two"));
  ASSERT_FALSE(Start());
  RunEvents();
  EXPECT_EQ(svc_->Index().Load("same")->Filename, "two.jsonl");
  EXPECT_EQ(svc_->List().value->size(), 1u);  // one entry per id in the list

  // A write to the other file hands the id over.
  dir_.Append("one.jsonl", "\n{\"step\":1}\n");
  EXPECT_TRUE(WaitFor("same", "one.jsonl"));

  // Deleting the holder hands the id back to the other file.
  fs::remove(dir_ / "one.jsonl");
  EXPECT_TRUE(WaitFor("same", "two.jsonl"));
  Result<DiagnosisRecords> back = svc_->Detail("same");
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_THAT(back.value->at(0).text, HasSubstr(R"("user_query":"two")"));

  // A header rewritten with another id: the file is listed under the new id only.
  dir_.Write("two.jsonl", Header("renamed-run"));
  EXPECT_TRUE(WaitFor("renamed-run", "two.jsonl"));
  EXPECT_FALSE(svc_->Index().Load("same").has_value());
  dir_.Write("three.jsonl", Header("first-id"));
  EXPECT_TRUE(WaitFor("first-id", "three.jsonl"));
  dir_.Write("three.jsonl", Header("second-id"));
  EXPECT_TRUE(WaitFor("second-id", "three.jsonl"));
  EXPECT_FALSE(svc_->Index().Load("first-id").has_value());

  // Deleting it removes its one entry.
  fs::remove(dir_ / "three.jsonl");
  EXPECT_TRUE(WaitFor("second-id", ""));
  EXPECT_EQ(svc_->Index().FileCount(), 1u);

  // A header that is no longer usable takes the file out of the index.
  dir_.Write("two.jsonl", "not json\n");
  EXPECT_TRUE(WaitFor("renamed-run", ""));
  EXPECT_EQ(svc_->Index().FileCount(), 0u);
}

// A file emptied or cut short while it is indexed is read again: without a
// usable header its run leaves the index; with one it stays.
TEST_F(DiagnosisTest, TruncatedFilesAreReadAgain) {
  dir_.Write("emptied.jsonl", Header("emptied") + "\n{\"step\":1}\n");
  dir_.Write("cut.jsonl", Header("cut") + "\n{\"step\":1}\n");
  dir_.Write("kept.jsonl", Header("kept") + "\n{\"step\":1}\n{\"step\":2}\n");
  ASSERT_FALSE(Start());
  RunEvents();

  ASSERT_EQ(::truncate((dir_ / "emptied.jsonl").c_str(), 0), 0);
  ASSERT_EQ(::truncate((dir_ / "cut.jsonl").c_str(), 10), 0);  // inside the header
  const std::string kept = Header("kept") + "\n{\"step\":1}\n";
  ASSERT_EQ(::truncate((dir_ / "kept.jsonl").c_str(), static_cast<off_t>(kept.size())), 0);
  EXPECT_TRUE(WaitFor("emptied", ""));
  EXPECT_TRUE(WaitFor("cut", ""));
  EXPECT_EQ(svc_->Detail("emptied").err.Text(), "diagnosis log not found");
  EXPECT_THAT(Log(), HasSubstr("removed cache for uuid: emptied, file: emptied.jsonl"));

  Result<DiagnosisRecords> detail = svc_->Detail("kept");
  ASSERT_FALSE(detail.err) << detail.err.Text();
  ASSERT_TRUE(detail.value.has_value());
  EXPECT_EQ(detail.value->size(), 2u);

  // Written again, the emptied file is back.
  dir_.Append("emptied.jsonl", Header("emptied") + "\n");
  EXPECT_TRUE(WaitFor("emptied", "emptied.jsonl"));
}

// The log directory deleted or moved away while the server runs: its runs
// leave the index, and once a directory is there again it is watched and
// scanned.
TEST_F(DiagnosisTest, DirectoryRemovedAndCreatedAgain) {
  const std::string dir = dir_.Path().string();
  dir_.Write("old.jsonl", Header("old"));
  ASSERT_FALSE(Start({.reappear_poll = std::chrono::milliseconds(50)}));
  RunEvents();
  ASSERT_TRUE(WaitFor("old", "old.jsonl"));

  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    LogCapture::Get().Mark();
    dir_.Write("gone.jsonl", Header("gone"));
    ASSERT_TRUE(WaitFor("gone", "gone.jsonl"));
    if (moved) {
      fs::rename(dir, outside_ / "away");
    } else {
      fs::remove_all(dir);
    }
    EXPECT_TRUE(test::WaitUntil([&] {
      return svc_->Index().FileCount() == 0 &&
             Log().find("workflow log directory is gone") != std::string::npos;
    })) << Log();
    EXPECT_THAT(Log(), HasSubstr("level=WARN"));

    // Created again, with a file already in it: scanned, then watched.
    std::string tmp = outside_ / "next";
    fs::create_directory(tmp);
    std::ofstream(tmp + "/back.jsonl") << Header(moved ? "back-moved" : "back-deleted");
    fs::rename(tmp, dir);
    EXPECT_TRUE(WaitFor(moved ? "back-moved" : "back-deleted", "back.jsonl"));
    EXPECT_TRUE(test::WaitUntil([&] {
      return Log().find("watching workflow log directory again: " + dir) != std::string::npos;
    })) << Log();
    dir_.Write("new.jsonl", Header(moved ? "new-moved" : "new-deleted"));
    EXPECT_TRUE(WaitFor(moved ? "new-moved" : "new-deleted", "new.jsonl"));
    EXPECT_FALSE(svc_->Index().Load("old").has_value());
    EXPECT_FALSE(svc_->Index().Load("gone").has_value());
    fs::remove_all(outside_ / "away");
  }
}

TEST_F(DiagnosisTest, FileGoneBeforeItsEventIsHandled) {
  ASSERT_FALSE(Start());
  // The event task is not running yet: the create event waits in the kernel's queue.
  dir_.Write("brief.jsonl", Header("brief"));
  fs::remove(dir_ / "brief.jsonl");
  dir_.Write("marker.jsonl", Header("marker"));
  RunEvents();
  EXPECT_TRUE(WaitFor("marker", "marker.jsonl"));
  EXPECT_THAT(Log(), HasSubstr("failed to open file for cache update: open " +
                               (dir_ / "brief.jsonl") + ": no such file or directory"));
  EXPECT_FALSE(svc_->Index().Load("brief").has_value());
}

TEST_F(DiagnosisTest, QueueOverflowIsLoggedAndWatchingGoesOn) {
  int max_events = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  ASSERT_FALSE(Start());
  // With the event task stopped, alternate writes to two files (identical
  // consecutive events would be merged) until the kernel's queue overflows.
  {
    int a = ::open((dir_ / "a.jsonl").c_str(), O_WRONLY | O_CREAT, 0644);
    int b = ::open((dir_ / "b.jsonl").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i < max_events / 2 + 16; ++i) {
      ASSERT_EQ(::write(a, "x", 1), 1);
      ASSERT_EQ(::write(b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
  }
  RunEvents();
  // The queue holds some 16,000 events, each read in turn: allow a slow sanitizer build.
  EXPECT_TRUE(test::WaitUntil([&] { return Log().find("watcher error: ") != std::string::npos; },
                              std::chrono::seconds(240)));
  dir_.Write("after.jsonl", Header("after"));
  EXPECT_TRUE(WaitFor("after", "after.jsonl"));
}

// ---- the index ----

TEST(DiagnosisIndexTest, ConcurrentUseKeepsEntriesWhole) {
  DiagnosisIndex index;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string n = std::to_string(t) + "-" + std::to_string(i % 200);
        index.Store(DiagnosisItem{"f" + n, "t" + n, "p" + n, "u" + n});
        if (i % 3 == 0) index.RemoveFile("f" + n);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    for (const DiagnosisItem& item : index.Entries()) {
      std::string n = item.UUID.substr(1);
      ASSERT_EQ(item.Filename, "f" + n);
      ASSERT_EQ(item.Time, "t" + n);
      ASSERT_EQ(item.Prompt, "p" + n);
    }
    if (auto item = index.Load("u0-1")) {
      ASSERT_EQ(item->Filename, "f0-1");
    }
  }
  stop = true;
  for (auto& w : writers) w.join();
}

// One entry per file; an id names the file stored last with it, and the one
// before when that file goes.
TEST(DiagnosisIndexTest, IdsFollowTheirLatestFile) {
  DiagnosisIndex index;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::map<std::string, std::string> want;  // id -> file that holds it
  };
  const std::vector<Step> steps = {
      {"a",
       [&] {
         index.Store({"a.jsonl", "", "", "x"});
       },
       {{"x", "a.jsonl"}}},
      {"b, same id",
       [&] {
         index.Store({"b.jsonl", "", "", "x"});
       },
       {{"x", "b.jsonl"}}},
      {"c, same id",
       [&] {
         index.Store({"c.jsonl", "", "", "x"});
       },
       {{"x", "c.jsonl"}}},
      {"a again",
       [&] {
         index.Store({"a.jsonl", "", "", "x"});
       },
       {{"x", "a.jsonl"}}},
      {"a gone", [&] { EXPECT_EQ(index.RemoveFile("a.jsonl"), "x"); }, {{"x", "c.jsonl"}}},
      {"c now y",
       [&] {
         index.Store({"c.jsonl", "", "", "y"});
       },
       {{"x", "b.jsonl"}, {"y", "c.jsonl"}}},
      {"unknown file",
       [&] { EXPECT_FALSE(index.RemoveFile("none.jsonl")); },
       {{"x", "b.jsonl"}, {"y", "c.jsonl"}}},
      {"b gone", [&] { EXPECT_EQ(index.RemoveFile("b.jsonl"), "x"); }, {{"y", "c.jsonl"}}},
      {"c gone", [&] { EXPECT_EQ(index.RemoveFile("c.jsonl"), "y"); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    std::map<std::string, std::string> got;
    for (const DiagnosisItem& item : index.Entries()) got[item.UUID] = item.Filename;
    EXPECT_EQ(got, step.want);
    EXPECT_EQ(index.Size(), step.want.size());
    for (const auto& [uuid, file] : step.want) EXPECT_EQ(index.Load(uuid)->Filename, file);
  }
  EXPECT_EQ(index.FileCount(), 0u);
  index.Store({"d.jsonl", "", "", "z"});
  index.Clear();
  EXPECT_FALSE(index.Load("z").has_value());
  EXPECT_EQ(index.FileCount(), 0u);
}

TEST(DiagnosisPathTest, NamesAndPaths) {
  EXPECT_TRUE(HasLogSuffix(".jsonl"));
  EXPECT_TRUE(HasLogSuffix("dir/a.jsonl"));
  EXPECT_FALSE(HasLogSuffix("jsonl"));
  EXPECT_FALSE(HasLogSuffix("a.JSONL"));
  EXPECT_FALSE(HasLogSuffix("a.jsonl~"));
  EXPECT_EQ(BaseName("/logs/a.jsonl"), "a.jsonl");
  EXPECT_EQ(BaseName("a.jsonl"), "a.jsonl");
  EXPECT_EQ(BaseName("/logs/"), "logs");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(JoinPath("logs", "a"), "logs/a");
  EXPECT_EQ(JoinPath("logs/", "a"), "logs/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
}

}  // namespace
}  // namespace morla::diagnosis
