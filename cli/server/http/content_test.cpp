// The content responder over real sockets: ranges, conditionals, HEAD and types.
#include "cli/server/http/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/server/http/mode.h"
#include "cli/server/http/test_server.h"

namespace morla::http {
namespace {

using ::testing::HasSubstr;
using testing::Request;
using testing::ServerFixture;

// The 36 bytes make offsets easy to read: the digits sit at offsets 0 to 9, 'a' at 10 and 'z' at
// 35. The totals ("/36") and the expected slices below are written for exactly this text, so
// changing it means changing them too.
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz";  // /assets/data.zzz
const std::string kPage(testing::kTestIndex);

// One server serves all tests of the suite: it starts before the first and is deleted after the
// last. Port() dereferences the shared pointer, so it may be called only between the two.
class ContentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReleaseMode(true);
    server_ = new ServerFixture();
    ASSERT_NE(server_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->Port(); }
  static ServerFixture* server_;
};
ServerFixture* ContentTest::server_ = nullptr;

// Each row is one request with its expected answer. Ends beyond the content are clamped and still
// give 206: 10-1000 stops at 35, and -100 starts at 0. A start at 36 is one past the last byte and
// gives 416.
TEST_F(ContentTest, RangesAndConditionals) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;           // "*": not checked
    std::string content_range;  // "" when absent
  } cases[] = {
      {"GET", "/assets/data.zzz", {}, 200, kData, ""},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/36"},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=-5"}}, 206, "vwxyz", "bytes 31-35/36"},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=30-"}}, 206, "uvwxyz", "bytes 30-35/36"},
      {"GET",
       "/assets/data.zzz",
       {{"Range", "bytes=10-1000"}},
       206,
       kData.substr(10),
       "bytes 10-35/36"},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=-100"}}, 206, kData, "bytes 0-35/36"},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=36-40"}}, 416, "*", "bytes */36"},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=5-1"}}, 416, "*", ""},
      {"GET", "/assets/data.zzz", {{"Range", "bytes=x-1"}}, 416, "*", ""},
      {"GET", "/assets/data.zzz", {{"Range", "items=0-1"}}, 200, kData, ""},
      // Asking for more than the content in total: the whole of it.
      {"GET", "/assets/data.zzz", {{"Range", "bytes=0-35,0-35"}}, 200, kData, ""},
      // If-Range never matches content without tag or date.
      {"GET", "/assets/data.zzz", {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, 200, kData, ""},
      {"GET", "/assets/data.zzz", {{"If-None-Match", "*"}}, 304, "", ""},
      {"HEAD", "/assets/data.zzz", {{"If-None-Match", "\"a\", *"}}, 304, "", ""},
      {"GET", "/assets/data.zzz", {{"If-None-Match", "\"a\""}}, 200, kData, ""},
      {"GET", "/assets/data.zzz", {{"If-Match", "*"}}, 200, kData, ""},
      {"GET", "/assets/data.zzz", {{"If-Match", "\"a\""}}, 412, "", ""},
      {"GET",
       "/assets/data.zzz",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       200,
       kData,
       ""},
      {"HEAD", "/assets/data.zzz", {{"Range", "bytes=0-9"}}, 206, "", "bytes 0-9/36"},
      // The page through the not-found rule for other methods: If-None-Match * is 412.
      {"POST", "/somewhere", {{"If-None-Match", "*"}}, 412, "", ""},
      {"GET",
       "/",
       {{"Range", "bytes=0-9"}},
       206,
       kPage.substr(0, 10),
       "bytes 0-9/" + std::to_string(kPage.size())},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message by its first header; a row without headers must not index
    // the empty vector.
    SCOPED_TRACE(c.method + " " + c.target + " " +
                 (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    auto r = Request(Port(), c.method, c.target, c.headers);
    // Fatal, since the checks below dereference the answer; the rows after it are then not tried.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->Header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
    }
    // A 304 describes no content, so a type or a length would be wrong here.
    if (c.status == 304) {
      EXPECT_EQ(r->Header("Content-Type"), "");
      EXPECT_EQ(r->Header("Content-Length"), "");
    }
    EXPECT_EQ(r->Header("ETag"), "");
    EXPECT_EQ(r->Header("Last-Modified"), "");
  }
  // For HEAD the length is that of the selected range, 0 to 9 inclusive, although no body comes
  // with it.
  auto head = Request(Port(), "HEAD", "/assets/data.zzz", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "10");
}

// Mixes the closed and the suffix form, with and without a space after the comma. The suffix -2 of
// 36 bytes resolves to 34-35.
TEST_F(ContentTest, MultipleRangesAreMultipart) {
  auto r = Request(Port(), "GET", "/assets/data.zzz", {{"Range", "bytes=0-1, 4-5,-2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206u);
  const std::string type = r->Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It is fatal because substr below throws when the type is shorter than the prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  const std::string part_type = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // Compares the framing byte for byte: the first delimiter has no line break before it, each
  // later one follows a CRLF, and the closing one ends in "--".
  EXPECT_EQ(r->body, "--" + b + "\r\nContent-Range: bytes 0-1/36" + part_type + "01\r\n--" + b +
                         "\r\nContent-Range: bytes 4-5/36" + part_type + "45\r\n--" + b +
                         "\r\nContent-Range: bytes 34-35/36" + part_type + "yz\r\n--" + b +
                         "--\r\n");
  // The length counts delimiters and part headers too, not just the six content bytes.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
}

TEST_F(ContentTest, TypesByExtensionAndBySniffing) {
  struct Case {
    std::string target;
    std::string type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/img/logo.png", "image/png"},
      {"/assets/data.zzz", "text/plain; charset=utf-8"},  // unknown extension: sniffed
  };
  for (const auto& c : cases) {
    auto r = Request(Port(), "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Type"), c.type) << c.target;
  }
}

}  // namespace
}  // namespace morla::http
