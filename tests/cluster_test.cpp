// The cluster API of the real morla-server over HTTP, on a real MariaDB database: the
// exact answers, paging, updates and deletes, refused input, the database's console log,
// a database that goes away and comes back while the server runs, and start-up without
// a reachable database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace morla::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace json = boost::json;

// The fraction is optional, has up to three digits and must not end in 0: "12:00:00.5Z" and
// "12:00:00.123+02:00" match, ".120" and ".000" do not.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?(Z|[+-]\d\d:\d\d))");

// Sends the body as JSON to the local server. A failed transfer is recorded with its method and
// target, while the status and body are left for the caller to check.
HttpResponse Call(int port, std::string_view method, std::string_view target,
                  std::string_view body = {}) {
  auto r =
      HttpRequest(method, "127.0.0.1", port, target, body, {{"Content-Type", "application/json"}});
  EXPECT_FALSE(r.err) << method << " " << target << ": " << r.err.Text();
  return r.value;
}

// Boost.JSON keeps members in the order they were read, so comparing these texts also checks the
// order of the fields.
std::string Str(const json::value& v) { return json::serialize(v); }

// The cluster object of a {"data": cluster} answer.
json::object DataObject(const HttpResponse& r) {
  // For answers that succeeded: an error body has no "data" member, and at() throws on it. The
  // result is a copy and outlives the parsed value.
  json::value v = json::parse(r.body);
  return v.as_object().at("data").as_object();
}

// The answer body with the two time stamps replaced by T, after checking their form.
std::string WithoutTimes(const json::object& cluster) {
  // The work is done on a copy, because callers still compare the real times afterwards. Assigning
  // to an existing key keeps its place, so the field order is unchanged.
  json::object copy = cluster;
  for (const char* key : {"created_at", "updated_at"}) {
    const std::string t(copy.at(key).as_string());
    EXPECT_TRUE(std::regex_match(t, kTime)) << key << " " << t;
    copy[key] = "T";
  }
  return Str(copy);
}

// One server and database for the API cases; each case starts with an empty table.
class ClusterApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = TestServer::Create();
    ASSERT_FALSE(s.err) << s.err.Text();
    // Stored before the start is tried, so that TearDownTestSuite frees the server even if
    // StartServing fails.
    server_ = s.value.release();
    Error err = server_->StartServing();
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The server is shared, so a test that brought it down would otherwise spoil the next ones
    // with confusing HTTP errors.
    ASSERT_TRUE(server_ && server_->process->Running());
    // TRUNCATE also sets the auto-increment counter back, so the first cluster of each test has id
    // 1. The expected texts with "id":1 and the paths ending in /1 rely on it; a DELETE of the
    // rows would not do.
    ASSERT_FALSE(server_->database->Exec("TRUNCATE TABLE clusters"));
  }

  static int Port() { return server_->config.server_port; }
  static HttpResponse Do(std::string_view method, std::string_view target,
                         std::string_view body = {}) {
    return Call(Port(), method, target, body);
  }
  // Puts the name into the JSON text as it is, so it must not hold quotes or backslashes. Returns
  // the id the server gave the cluster.
  static std::uint64_t CreateNamed(const std::string& name) {
    HttpResponse r = Do("POST", "/api/clusters", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return DataObject(r).at("id").to_number<std::uint64_t>();
  }
  // Reads the first column of the first row straight from the database, past the server. SQL NULL
  // comes back as "NULL" and a missing row as "<no row>", so neither can be mistaken for an empty
  // text.
  static std::string Stored(const std::string& sql) {
    auto rows = server_->database->Query(sql);
    EXPECT_FALSE(rows.err) << rows.err.Text();
    if (rows.value.empty() || rows.value[0].empty()) return "<no row>";
    return rows.value[0][0].value_or("NULL");
  }

  static TestServer* server_;
};

TestServer* ClusterApiTest::server_ = nullptr;

TEST_F(ClusterApiTest, CreateAndReadAnswerTheClusterAndStoreItsJsonForm) {
  // The ids in the expected texts follow from the order of the cases. Hosts that are left out stay
  // null, while an empty list stays a list; rules that are left out or null become {}. The third
  // case gives its fields in another order and one with a capital letter, has an empty arg_keyword
  // that is dropped, and uses both ends of the 32-bit range for pids.
  struct Case {
    std::string body;
    std::string want;  // the answer's cluster with the times as T
    std::string stored_hosts;
    std::string stored_rules;
  } cases[] = {
      {R"({"name":"bare"})",
       R"({"id":1,"name":"bare","description":"","hosts":null,"rules":{},"created_at":"T","updated_at":"T"})",
       "NULL", "{}"},
      {R"({"name":"empty","description":null,"hosts":[],"rules":null})",
       R"({"id":2,"name":"empty","description":"","hosts":[],"rules":{},"created_at":"T","updated_at":"T"})",
       "[]", "{}"},
      {R"({"rules":{"cmd_line_rules":[{"arg_keyword":"","process_name":"java"},{"process_name":"my'sql","arg_keyword":"--port"}],"pids":[1,-2147483648,2147483647]},
          "hosts":["10.0.0.1","fe80::1"],"Description":"it's \"quoted\"","name":"full"})",
       R"({"id":3,"name":"full","description":"it's \"quoted\"","hosts":["10.0.0.1","fe80::1"],"rules":{"pids":[1,-2147483648,2147483647],"cmd_line_rules":[{"process_name":"java"},{"process_name":"my'sql","arg_keyword":"--port"}]},"created_at":"T","updated_at":"T"})",
       R"(["10.0.0.1","fe80::1"])",
       R"({"pids":[1,-2147483648,2147483647],"cmd_line_rules":[{"process_name":"java"},{"process_name":"my'sql","arg_keyword":"--port"}]})"},
  };
  for (const auto& c : cases) {
    HttpResponse created = Do("POST", "/api/clusters", c.body);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.Header("Content-Type"), "application/json; charset=utf-8");
    json::object cluster = DataObject(created);
    EXPECT_EQ(WithoutTimes(cluster), c.want);
    // A new cluster has one moment for both times; they must not come from two readings of the
    // clock.
    EXPECT_EQ(cluster.at("created_at"), cluster.at("updated_at"));

    // The read answers exactly the created record, time stamps included.
    const std::string id = std::to_string(cluster.at("id").to_number<std::uint64_t>());
    HttpResponse read = Do("GET", "/api/clusters/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    // Compared as text, so the read must also repeat field order and time digits. A time that was
    // rounded on its way into the database would show up here.
    EXPECT_EQ(read.body, R"({"data":)" + Str(cluster) + "}");

    // The columns hold JSON text, and hosts that were not given are SQL NULL rather than the text
    // "null".
    EXPECT_EQ(Stored("SELECT hosts FROM clusters WHERE id = " + id), c.stored_hosts);
    EXPECT_EQ(Stored("SELECT rules FROM clusters WHERE id = " + id), c.stored_rules);
  }
  // The same rule checked on the stored values, for the three clusters created above.
  EXPECT_EQ(Stored("SELECT count(*) FROM clusters WHERE created_at = updated_at"), "3");
}

TEST_F(ClusterApiTest, RefusedRequestsAnswerTheirTexts) {
  // Gets id 1 in the emptied table. The duplicate name below collides with it, and the PUT cases
  // on /api/clusters/1 try to change it.
  CreateNamed("taken");
  // The one answer for a name that is missing, null or empty.
  const std::string required =
      R"({"error":"Key: 'CreateClusterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"})";
  // The cases also fix the order of the checks. The id comes before the body: /x1 with "{}" is an
  // invalid id. The body comes before the lookup: an unknown id with an empty body is "EOF", and
  // with "{}" it is 404. The page is checked before the page size. Ids are unsigned 32-bit
  // numbers, so 4294967295 is valid but not found, while 4294967296 is invalid. Page numbers are
  // signed 64-bit, and 9223372036854775808 is one too many.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // the exact body, or its start when it ends in "*"
  } cases[] = {
      {"POST", "/api/clusters", "", 400, R"({"error":"EOF"})"},
      {"POST", "/api/clusters", " \n ", 400, R"({"error":"EOF"})"},
      {"POST", "/api/clusters", "{}", 400, required},
      {"POST", "/api/clusters", R"({"name":""})", 400, required},
      {"POST", "/api/clusters", R"({"name":null,"hosts":[]})", 400, required},
      {"POST", "/api/clusters", R"({"name":)", 400, R"({"error":"*)"},
      {"POST", "/api/clusters", "not json", 400, R"({"error":"*)"},
      {"POST", "/api/clusters", R"({"name":"x","hosts":"h"})", 400, R"({"error":"json: *)"},
      {"POST", "/api/clusters", R"({"name":"x","rules":{"pids":[2147483648]}})", 400,
       R"({"error":"json: *)"},
      {"POST", "/api/clusters", R"({"name":"x","rules":{"pids":["1"]}})", 400,
       R"({"error":"json: *)"},
      {"POST", "/api/clusters", R"({"name":"taken"})", 500,
       R"({"error":"failed to create cluster: Error 1062 (23000): Duplicate entry 'taken' for key 'uni_clusters_name'"})"},
      // Values too long for their columns are the request's fault.
      {"POST", "/api/clusters", R"({"name":")" + std::string(256, 'n') + R"("})", 400,
       R"({"error":"failed to create cluster: Error 1406 (22001): Data too long for column 'name' at row 1"})"},
      {"POST", "/api/clusters", R"({"name":"d","description":")" + std::string(1025, 'd') + R"("})",
       400,
       R"({"error":"failed to create cluster: Error 1406 (22001): Data too long for column 'description' at row 1"})"},
      {"POST", "/api/clusters", R"({"name":")" + std::string(256, '\xE2') + R"("})", 400,
       R"({"error":"failed to create cluster: Error 1406 (22001): Data too long for column 'name' at row 1"})"},
      {"PUT", "/api/clusters/1", R"({"name":")" + std::string(256, 'n') + R"("})", 400,
       R"({"error":"failed to update cluster"})"},
      {"PUT", "/api/clusters/1", R"({"description":")" + std::string(1025, 'd') + R"("})", 400,
       R"({"error":"failed to update cluster"})"},
      {"GET", "/api/clusters/abc", "", 400, R"({"error":"invalid id"})"},
      {"GET", "/api/clusters/-1", "", 400, R"({"error":"invalid id"})"},
      {"GET", "/api/clusters/+1", "", 400, R"({"error":"invalid id"})"},
      {"GET", "/api/clusters/4294967296", "", 400, R"({"error":"invalid id"})"},
      {"GET", "/api/clusters/4294967295", "", 404, R"({"error":"cluster not found"})"},
      {"GET", "/api/clusters/0", "", 404, R"({"error":"cluster not found"})"},
      {"PUT", "/api/clusters/x1", "{}", 400, R"({"error":"invalid id"})"},
      {"PUT", "/api/clusters/4294967295", "", 400, R"({"error":"EOF"})"},
      {"PUT", "/api/clusters/4294967295", R"({"hosts":[1]})", 400, R"({"error":"json: *)"},
      {"PUT", "/api/clusters/4294967295", "{}", 404, R"({"error":"cluster not found"})"},
      {"DELETE", "/api/clusters/1_0", "", 400, R"({"error":"invalid id"})"},
      {"DELETE", "/api/clusters/4294967295", "", 200, R"({"message":"cluster deleted"})"},
      {"GET", "/api/clusters?page=", "", 400, R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=1.0", "", 400, R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=9223372036854775808", "", 400,
       R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?per_page=ten", "", 400, R"({"error":"invalid per_page parameter"})"},
      {"GET", "/api/clusters?page=x&per_page=y", "", 400, R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=-", "", 400, R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=--1", "", 400, R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=-9223372036854775809", "", 400,
       R"({"error":"invalid page parameter"})"},
      {"GET", "/api/clusters?page=1&per_page=", "", 400,
       R"({"error":"invalid per_page parameter"})"},
      {"GET", "/api/clusters?per_page=-0x1", "", 400, R"({"error":"invalid per_page parameter"})"},
      {"GET", "/api/clusters?per_page=1e3", "", 400, R"({"error":"invalid per_page parameter"})"},
      {"GET", "/api/clusters?per_page=99999999999999999999", "", 400,
       R"({"error":"invalid per_page parameter"})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Do(c.method, c.target, c.body);
    const std::string what = c.method + " " + c.target + " " + c.body.substr(0, 80);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    // A want that ends in "*" is compared as a prefix, for texts whose end depends on the parser.
    // The star itself is cut off before the comparison.
    if (c.want.ends_with("*")) {
      EXPECT_THAT(r.body, StartsWith(c.want.substr(0, c.want.size() - 1))) << what;
      // The short prefix would also match an error without any text, so that answer is ruled out
      // separately.
      EXPECT_NE(r.body, R"({"error":""})") << what;
    } else {
      EXPECT_EQ(r.body, c.want) << what;
    }
  }
  // Refused writes left nothing behind.
  EXPECT_EQ(Stored("SELECT group_concat(name) FROM clusters"), "taken");
}

TEST_F(ClusterApiTest, ListPages) {
  // The ids run from 1 to 25 in the order of creation, so a row's id is also its position in the
  // list.
  for (int i = 1; i <= 25; ++i) CreateNamed("c" + std::to_string(i));
  // The answer repeats the page and size as they were asked for, even when other values are used
  // to select rows. Page 2 of size 7 skips 7 rows and holds ids 8 to 14, so first is 8 and count
  // 7; page 3 of size 10 skips 20 and has 5 left. Pages below 1 give the rows of page 1. A plus
  // sign may come encoded as %2B or plain, which a query decodes to a space; both "+2" forms mean
  // 2.
  struct Case {
    std::string query;
    std::string head;  // "page", "perpage" and "total" as answered
    int first;         // id of the first row, 0 when there are none
    int count;
  } cases[] = {
      {"", R"("page":1,"perpage":10,"total":25)", 1, 10},
      {"?page=%2B2", R"("page":2,"perpage":10,"total":25)", 11, 10},
      {"?page=+2&per_page=+10", R"("page":2,"perpage":10,"total":25)", 11, 10},
      {"?page=3", R"("page":3,"perpage":10,"total":25)", 21, 5},
      {"?page=4", R"("page":4,"perpage":10,"total":25)", 0, 0},
      {"?page=0", R"("page":0,"perpage":10,"total":25)", 1, 10},
      {"?page=-3", R"("page":-3,"perpage":10,"total":25)", 1, 10},
      {"?per_page=0", R"("page":1,"perpage":0,"total":25)", 0, 0},
      {"?page=2&per_page=7", R"("page":2,"perpage":7,"total":25)", 8, 7},
      {"?page=1&per_page=-1", R"("page":1,"perpage":-1,"total":25)", 1, 25},
      {"?page=5&per_page=-4", R"("page":5,"perpage":-4,"total":25)", 1, 25},
      {"?page=2&per_page=9223372036854775807",
       R"("page":2,"perpage":9223372036854775807,"total":25)", 0, 0},
      // A negative page size is all rows from the first, whatever the page.
      {"?page=0&per_page=-1", R"("page":0,"perpage":-1,"total":25)", 1, 25},
      {"?page=-1&per_page=-5", R"("page":-1,"perpage":-5,"total":25)", 1, 25},
      {"?page=-9223372036854775808&per_page=-1",
       R"("page":-9223372036854775808,"perpage":-1,"total":25)", 1, 25},
      {"?page=9223372036854775807&per_page=-9223372036854775808",
       R"("page":9223372036854775807,"perpage":-9223372036854775808,"total":25)", 1, 25},
      // A page size of 0 is no rows, on any page.
      {"?page=0&per_page=0", R"("page":0,"perpage":0,"total":25)", 0, 0},
      {"?page=-7&per_page=0", R"("page":-7,"perpage":0,"total":25)", 0, 0},
      {"?page=9223372036854775807&per_page=0",
       R"("page":9223372036854775807,"perpage":0,"total":25)", 0, 0},
      // Huge pages and sizes: an offset past every row, or all rows.
      {"?page=9223372036854775807&per_page=9223372036854775807",
       R"("page":9223372036854775807,"perpage":9223372036854775807,"total":25)", 0, 0},
      {"?page=-9223372036854775808&per_page=9223372036854775807",
       R"("page":-9223372036854775808,"perpage":9223372036854775807,"total":25)", 1, 25},
      {"?page=9223372036854775807", R"("page":9223372036854775807,"perpage":10,"total":25)", 0, 0},
  };
  for (const auto& c : cases) {
    HttpResponse r = Do("GET", "/api/clusters" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json::object page = json::parse(r.body).as_object();
    // Even a page without rows has an array here, not null.
    EXPECT_THAT(r.body, StartsWith(R"({"data":[)")) << c.query;
    // Taken together with the prefix check, this fixes the order of the members and leaves no room
    // for others behind the total.
    EXPECT_THAT(r.body, testing::EndsWith("]," + c.head + "}")) << c.query;
    const json::array& data = page.at("data").as_array();
    // Fatal on purpose: the next check reads data[0], which must exist.
    ASSERT_EQ(static_cast<int>(data.size()), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(data[0].at("id").to_number<std::uint64_t>(), static_cast<std::uint64_t>(c.first))
          << c.query;
    }
  }
}

TEST_F(ClusterApiTest, UpdateChangesOnlyTheGivenFields) {
  HttpResponse created = Do(
      "POST", "/api/clusters",
      R"({"name":"web","description":"d","hosts":["h1","h2"],"rules":{"pids":[7],"cmd_line_rules":[{"process_name":"nginx"}]}})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Kept for its created_at, which each update below must leave as it was.
  json::object before = DataObject(created);
  const std::string path =
      "/api/clusters/" + std::to_string(before.at("id").to_number<std::uint64_t>());
  // Holds the name that the last update of this test asks for.
  CreateNamed("other");

  // Each case starts from what the one before it left, so their order matters. A field that is
  // missing or null is kept; an empty list or object replaces the old value. Rules are replaced as
  // a whole: the third change sets cmd_line_rules and the old pids are gone. The id in a body has
  // no effect, field names match in capitals too, and an empty name, which a create refuses, is
  // taken here.
  struct Case {
    std::string body;
    std::string want;  // the cluster afterwards, times as T
  } cases[] = {
      {"{}",
       R"({"id":1,"name":"web","description":"d","hosts":["h1","h2"],"rules":{"pids":[7],"cmd_line_rules":[{"process_name":"nginx"}]},"created_at":"T","updated_at":"T"})"},
      {R"({"name":null,"description":null,"hosts":null,"rules":null})",
       R"({"id":1,"name":"web","description":"d","hosts":["h1","h2"],"rules":{"pids":[7],"cmd_line_rules":[{"process_name":"nginx"}]},"created_at":"T","updated_at":"T"})"},
      {R"({"hosts":[]})",
       R"({"id":1,"name":"web","description":"d","hosts":[],"rules":{"pids":[7],"cmd_line_rules":[{"process_name":"nginx"}]},"created_at":"T","updated_at":"T"})"},
      {R"({"rules":{"cmd_line_rules":[{"process_name":"java","arg_keyword":"-jar"}]},"id":99})",
       R"({"id":1,"name":"web","description":"d","hosts":[],"rules":{"cmd_line_rules":[{"process_name":"java","arg_keyword":"-jar"}]},"created_at":"T","updated_at":"T"})"},
      {R"({"rules":{},"description":"","HOSTS":["h3"]})",
       R"({"id":1,"name":"web","description":"","hosts":["h3"],"rules":{},"created_at":"T","updated_at":"T"})"},
      {R"({"name":""})",
       R"({"id":1,"name":"","description":"","hosts":["h3"],"rules":{},"created_at":"T","updated_at":"T"})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Do("PUT", path, c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, R"({"message":"cluster updated"})");
    // The PUT answers with a message alone, so its effect has to be read back.
    json::object after = DataObject(Do("GET", path));
    EXPECT_EQ(WithoutTimes(after), c.want) << c.body;
    EXPECT_EQ(after.at("created_at"), before.at("created_at"));
    // The stored time stamp is the save's own.
    EXPECT_EQ(Stored("SELECT updated_at >= created_at FROM clusters WHERE id = 1"), "1");
  }

  // A name another cluster holds is refused without the database's text, and the
  // other cluster keeps its record.
  HttpResponse clash = Do("PUT", path, R"({"name":"other"})");
  EXPECT_EQ(clash.status, 500);
  // A create with a taken name passes the database's text on; the update gives this fixed text
  // with the same status 500.
  EXPECT_EQ(clash.body, R"({"error":"failed to update cluster"})");
  // The first cluster has had an empty name since the last case above, so the joined names start
  // with the comma.
  EXPECT_EQ(Stored("SELECT group_concat(name ORDER BY id) FROM clusters"), ",other");
}

// Runs two requests at once, each on its own connection and thread.
std::pair<HttpResponse, HttpResponse> Together(int port, const std::string& method1,
                                               const std::string& target1, const std::string& body1,
                                               const std::string& method2,
                                               const std::string& target2,
                                               const std::string& body2) {
  std::pair<HttpResponse, HttpResponse> out;
  // Both threads count down and then wait for each other, so the two requests leave at nearly the
  // same moment. Without the latch, the first could be finished before the new thread has started.
  std::latch start(2);
  std::thread second([&] {
    start.arrive_and_wait();
    out.second = Call(port, method2, target2, body2);
  });
  start.arrive_and_wait();
  // The calling thread sends the first request itself. Each thread writes its own half of the
  // pair, so no lock is needed.
  out.first = Call(port, method1, target1, body1);
  // The thread uses the locals and parameters by reference, so it must have ended before they go
  // out of scope. The join also makes its answer visible here.
  second.join();
  return out;
}

TEST_F(ClusterApiTest, ConcurrentUpdatesKeepEveryFieldAndNeverBringBackADeletedCluster) {
  // One pair may or may not overlap in the server; a hundred make it likely that both orders and
  // real overlaps occur.
  constexpr int kPairs = 100;
  int put_found_gone = 0;
  for (int i = 0; i < kPairs; ++i) {
    // Goes into the names and values of this round, so that a value left from another round would
    // be noticed.
    const std::string n = std::to_string(i);
    HttpResponse created = Do("POST", "/api/clusters",
                              R"({"name":"race-)" + n + R"(","description":"d","hosts":["h"]})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string path =
        "/api/clusters/" + std::to_string(DataObject(created).at("id").to_number<std::uint64_t>());

    // Two updates of different fields: both take effect.
    auto [description, hosts] =
        Together(Port(), "PUT", path, R"({"description":"d)" + n + R"("})", "PUT", path,
                 R"({"hosts":["h)" + n + R"("],"rules":{"pids":[)" + n + "]}}");
    ASSERT_EQ(description.status, 200) << description.body;
    ASSERT_EQ(hosts.status, 200) << hosts.body;
    EXPECT_EQ(description.body, R"({"message":"cluster updated"})");
    EXPECT_EQ(hosts.body, R"({"message":"cluster updated"})");
    json::object after = DataObject(Do("GET", path));
    // If an update wrote back the whole record it had read earlier, the slower one would undo the
    // other's field. Each field must therefore hold the value of the request that set it.
    EXPECT_EQ(after.at("description"), json::value("d" + n)) << "pair " << i;
    EXPECT_EQ(Str(after.at("hosts")), R"(["h)" + n + R"("])") << "pair " << i;
    EXPECT_EQ(Str(after.at("rules")), R"({"pids":[)" + n + "]}") << "pair " << i;

    // An update racing a delete: the cluster stays deleted, and an update that comes
    // too late says so.
    auto [put, del] =
        Together(Port(), "PUT", path, R"({"name":"back-)" + n + R"("})", "DELETE", path, "");
    // The delete succeeds whichever request comes first, since deleting does not depend on the
    // name or on the update.
    EXPECT_EQ(del.status, 200) << del.body;
    // A 404 means the delete came first and the update found nothing. Otherwise the update came
    // first and was answered normally; the delete then removed the updated row.
    if (put.status == 404) {
      EXPECT_EQ(put.body, R"({"error":"cluster not found"})");
      ++put_found_gone;
    } else {
      EXPECT_EQ(put.status, 200) << put.body;
      EXPECT_EQ(put.body, R"({"message":"cluster updated"})");
    }
    // The check that matters: even after an update that was answered with 200, the cluster must be
    // gone. An update that inserts a row it cannot find would bring it back.
    HttpResponse gone = Do("GET", path);
    EXPECT_EQ(gone.status, 404) << "pair " << i << " came back: " << gone.body;
  }
  // Covers what the single reads cannot see, such as a row that came back under a new id.
  EXPECT_EQ(Stored("SELECT count(*) FROM clusters"), "0");
  // Not asserted, since it depends on timing: how often the update came second.
  std::cout << "update after delete answered 404 in " << put_found_gone << " of " << kPairs
            << " pairs\n";
}

TEST_F(ClusterApiTest, HostileBodiesAreRefusedWithoutHarm) {
  const std::uint64_t id = CreateNamed("target");
  const std::string path = "/api/clusters/" + std::to_string(id);
  // Nesting 200000 levels deep, with brackets that balance. A parser that calls itself for each
  // level without a limit would run out of stack, so this must be refused early.
  const std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_rules = R"({"name":"n","rules":)" + deep_array + "}";
  // Besides the deep nesting, these have wrong types, numbers past their range, text that is not
  // valid UTF-8 and ids or pages of 5000 digits. The body with a NUL byte needs its length of 14
  // given, because a string made from the pointer alone would end at that byte.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/api/clusters", deep_rules},
      {"PUT", path, deep_rules},
      {"POST", "/api/clusters", R"({"name":"n","hosts":)" + deep_array + "}"},
      {"POST", "/api/clusters", R"({"name":{"a":1}})"},
      {"POST", "/api/clusters", R"({"name":"n","rules":{"pids":[1e400]}})"},
      {"POST", "/api/clusters", R"({"name":"n","rules":{"pids":[-99999999999999999999999]}})"},
      {"POST", "/api/clusters", R"({"name":"n","rules":{"pids":[9223372036854775808]}})"},
      {"POST", "/api/clusters", R"({"name":"n","rules":{"cmd_line_rules":{"process_name":1}}})"},
      {"PUT", path, R"({"rules":{"cmd_line_rules":[{"process_name":["x"]}]}})"},
      {"PUT", path, R"({"hosts":[null,{}]})"},
      {"PUT", path, std::string("{\"name\":\"a\0b\"}", 14)},
      {"PUT", path, R"({"name":")" + std::string(300, '\x80') + R"("})"},
      {"PUT", "/api/clusters/" + std::string(5000, '9'), "{}"},
      {"GET", "/api/clusters/18446744073709551616", ""},
      {"DELETE", "/api/clusters/-0", ""},
      {"GET", "/api/clusters?page=" + std::string(5000, '9'), ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = Do(c.method, c.target, c.body);
    // Cuts the long targets and bodies, so that a failure message stays readable.
    const std::string what = c.method + " " + c.target.substr(0, 40) + " " + c.body.substr(0, 60);
    // The range is what counts here: a 4xx puts the fault with the request, while a 5xx would mean
    // that the input got far enough to make the server fail.
    EXPECT_GE(r.status, 400) << what << ": " << r.body;
    EXPECT_LT(r.status, 500) << what << ": " << r.body;
    EXPECT_THAT(r.body, StartsWith(R"({"error":")")) << what;
  }
  // An answer alone does not prove that the process is still alive after the last request.
  ASSERT_TRUE(server_->process->Running());
  // The target is unchanged, and it is the only cluster.
  EXPECT_EQ(Stored("SELECT group_concat(name) FROM clusters"), "target");
  // Names are measured in characters: 255 four-byte characters fit.
  std::string wide;
  // Each character takes four bytes in UTF-8, so the name has 255 characters in 1020 bytes. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) wide += "\xF0\x9F\x98\x80";
  HttpResponse fits = Do("PUT", path, R"({"name":")" + wide + R"("})");
  EXPECT_EQ(fits.status, 200) << fits.body;
  // One more character makes 256 and is refused.
  HttpResponse too_long = Do("PUT", path, R"({"name":")" + wide + "x" + R"("})");
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  // Still 255, so the refused update left the stored name as it was.
  EXPECT_EQ(Stored("SELECT char_length(name) FROM clusters"), "255");
}

TEST_F(ClusterApiTest, FailedStatementsLogAtMostOneKibibyteOfEachValue) {
  // Under the API's body limit, but far beyond what one log entry should hold.
  const std::string host(900000, 'h');
  // The description is one character over the 1024 its column takes. That makes the insert fail,
  // and the failed statement is logged with its values, the huge host among them.
  const std::string body = R"({"name":"big","description":")" + std::string(1025, 'd') +
                           R"(","hosts":[")" + host + R"("]})";
  // The output is shared with earlier tests and grows. Remembering its size lets the checks below
  // look at what this request added.
  const std::size_t before = server_->process->Stdout().size();
  HttpResponse r = Do("POST", "/api/clusters", body);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  // The host is stored as a JSON list, and the two brackets and two quotes add 4 bytes: 900000 + 4
  // = 900004.
  const std::string marker = "...[truncated, " + std::to_string(host.size() + 4) + " bytes]";
  // The hosts come after the description in the statement, so once this marker has arrived, the
  // part with the description is there too.
  ASSERT_TRUE(server_->process->WaitForOutput(marker)) << server_->process->Stdout().substr(before);
  const std::string out = server_->process->Stdout().substr(before);
  EXPECT_THAT(out, HasSubstr("Data too long for column 'description'"));
  // Each value keeps its first 1024 bytes. For the description these are 1024 of its 1025 letters;
  // for the hosts they are the opening bracket and quote followed by 1022 letters. The marker
  // stands behind the closing quote and gives the full length.
  EXPECT_THAT(out, HasSubstr("'" + std::string(1024, 'd') + "'...[truncated, 1025 bytes],'[\"" +
                             std::string(1022, 'h') + "'" + marker));
  // Two values of 1 KiB plus the statement and the error text fit well below this; a second, uncut
  // copy of the host would not.
  EXPECT_LT(out.size(), 8192u);
}

TEST_F(ClusterApiTest, DeleteIsRepeatableAndTheClusterIsGone) {
  const std::uint64_t id = CreateNamed("gone");
  const std::string path = "/api/clusters/" + std::to_string(id);
  // The second round deletes a cluster that is already gone and must get the same answer.
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = Do("DELETE", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"cluster deleted"})");
  }
  EXPECT_EQ(Do("GET", path).status, 404);
  // An update does not treat a missing cluster the way a delete does: it says 404, even with
  // nothing to change.
  EXPECT_EQ(Do("PUT", path, "{}").status, 404);
  EXPECT_EQ(Do("GET", "/api/clusters").body, R"({"data":[],"page":1,"perpage":10,"total":0})");
  // The name is free again.
  CreateNamed("gone");
}

TEST_F(ClusterApiTest, StoredValuesThatAreNotJsonFailTheReadNotTheServer) {
  const std::uint64_t id = CreateNamed("broken");
  CreateNamed("fine");
  // Written straight into the table, since the API would refuse such rules. The text is JSON that
  // breaks off in the middle.
  ASSERT_FALSE(server_->database->Exec("UPDATE clusters SET rules = '{\"pids\":' WHERE id = " +
                                       std::to_string(id)));
  HttpResponse read = Do("GET", "/api/clusters/" + std::to_string(id));
  // A record that cannot be read is answered like one that does not exist.
  EXPECT_EQ(read.status, 404);
  EXPECT_EQ(read.body, R"({"error":"cluster not found"})");
  HttpResponse list = Do("GET", "/api/clusters");
  // One unreadable row fails the whole list, although the other cluster is intact; the list is not
  // shortened without a word.
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, R"({"error":"failed to list clusters"})");
  // An empty text and SQL NULL both count as "nothing stored", unlike broken JSON. The hosts then
  // read as null and the rules as {}, and the cluster can be read again.
  ASSERT_FALSE(server_->database->Exec("UPDATE clusters SET hosts = '', rules = NULL WHERE id = " +
                                       std::to_string(id)));
  json::object healed = DataObject(Do("GET", "/api/clusters/" + std::to_string(id)));
  EXPECT_EQ(healed.at("hosts"), nullptr);
  EXPECT_EQ(Str(healed.at("rules")), "{}");
  EXPECT_TRUE(server_->process->Running());
}

TEST_F(ClusterApiTest, FailedStatementsAreLoggedWithTheirArgumentsInPlace) {
  // The highest valid id, which no cluster has here, so the query runs and finds no row.
  HttpResponse r = Do("GET", "/api/clusters/4294967295");
  ASSERT_EQ(r.status, 404);
  // The logged statement shows the id in the place of its parameter, ready to be run by hand.
  const std::string want_sql =
      "SELECT `id`,`name`,`description`,`hosts`,`rules`,`created_at`,`updated_at` FROM "
      "`clusters` WHERE `clusters`.`id` = 4294967295 ORDER BY `clusters`.`id` LIMIT 1";
  ASSERT_TRUE(server_->process->WaitForOutput(want_sql)) << server_->process->Stdout();
  // Copied after the wait, so the entry searched for below is complete up to its statement.
  const std::string out = server_->process->Stdout();
  // "\r\n", date and time, the caller's position in red bold, the error, then the
  // timing line with the statement.
  const std::regex entry(
      "\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \033\\[31;1m[^ ]+service\\.cpp:\\d+ "
      "\033\\[35;1mrecord not found\n\033\\[0m\033\\[33m\\[\\d+\\.\\d{3}ms\\] "
      "\033\\[34;1m\\[rows:0\\]\033\\[0m ");
  // The expression ends just before the statement, which the wait above has already checked in
  // full. Numbers that change from run to run, such as line and duration, are matched by their
  // form.
  EXPECT_TRUE(std::regex_search(out, entry)) << out;

  // A refused insert names its text, quotes doubled, and its times with milliseconds.
  Do("POST", "/api/clusters",
     R"({"name":")" + std::string(300, 'x') + R"(","description":"it's"})");
  ASSERT_TRUE(server_->process->WaitForOutput("Data too long for column 'name'"));
  // The values stand in the order of the insert: the name of 300 letters, the description with its
  // quote doubled, hosts as NULL because none were given, empty rules and the two times.
  EXPECT_TRUE(
      std::regex_search(server_->process->Stdout(),
                        std::regex("VALUES \\('x{300}','it''s',NULL,'\\{\\}','\\d{4}-\\d\\d-\\d\\d "
                                   "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}','\\d{4}-\\d\\d-\\d\\d "
                                   "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}'\\)")))
      << server_->process->Stdout();
}

// A private MariaDB server that a test may stop and start again, set up through
// scripts/mariadb.sh in a temporary directory.
class PrivateMariaDB {
 public:
  // The port is chosen once and kept, so that after a stop and a start the server under test finds
  // the database at the address it was configured with.
  PrivateMariaDB() : port_(FreePort()) {}
  // Stops the database while its directory still exists: members such as dir_ are destroyed after
  // this body has run.
  ~PrivateMariaDB() { Run("stop"); }

  // scripts/mariadb.sh of the source tree: found upwards from the source file's path,
  // the server binary (in a build folder of the tree) or the working directory.
  static std::string Script() {
    namespace fs = std::filesystem;
    // Three starting points, because the path of the source file may be gone or different where
    // the test runs.
    for (fs::path start :
         {fs::absolute(__FILE__), fs::absolute(ServerBinary()), fs::current_path()}) {
      // Climbs one directory at a time and stops at the root, where parent_path would give the
      // same path again and the loop would not end.
      for (fs::path p = start; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (fs::exists(p / "scripts" / "mariadb.sh"))
          return (p / "scripts" / "mariadb.sh").string();
      }
    }
    // If the search finds nothing, the relative path is used; the shell then fails to find the
    // script and Run returns false.
    return "scripts/mariadb.sh";
  }
  // Runs the script with an action and the directory; just "start" gets the port as well. The
  // quotes keep paths with spaces in one piece. The script's normal output is dropped, while its
  // errors stay visible in the test's own output.
  bool Run(const std::string& action) {
    std::string cmd = "'" + Script() + "' " + action + " '" + dir_.Path().string() + "'";
    if (action == "start") cmd += " " + std::to_string(port_);
    return std::system((cmd + " >/dev/null").c_str()) == 0;
  }
  // Runs SQL as root over the server's socket.
  bool Root(const std::string& sql) {
    std::string sock = dir_.Path().string() + "/mysqld.sock";
    // The address of a Unix socket holds about 108 bytes on Linux. A longer path could not be
    // connected to, so it is refused here before the client is run.
    if (sock.size() > 100) return false;
    // The SQL goes through a file because it holds quotes and other characters that the shell
    // would interpret on a command line.
    dir_.WriteFile("root.sql", sql);
    // With --no-defaults the client ignores the option files of the machine, which could name
    // another server or user.
    std::string cmd = "mariadb --no-defaults --socket='" + sock + "' -uroot < '" +
                      (dir_ / "root.sql").string() + "'";
    return std::system(cmd.c_str()) == 0;
  }
  int Port() const { return port_; }

 private:
  TempDir dir_{"morla-mdb"};
  int port_;
};

TEST(ClusterDatabaseOutageTest, AnswersWhileTheDatabaseIsDownAndRecoversWithoutARestart) {
  // Declared before the server under test, so it is destroyed after it and the database outlives
  // its client.
  PrivateMariaDB mdb;
  ASSERT_TRUE(mdb.Run("start"));
  // A password of the characters that would break a connection text.
  const std::string password = "p:w/d@tcp(x:1)/y?z=1&a'b\"c";
  // Inside the SQL quotes, a quote or a backslash needs a backslash in front: a'b becomes a\'b.
  // The server gets the password without these escapes through its configuration.
  std::string escaped;
  for (char ch : password) {
    if (ch == '\'' || ch == '\\') escaped.push_back('\\');
    escaped.push_back(ch);
  }
  ASSERT_TRUE(mdb.Root("CREATE DATABASE app; CREATE USER 'ops'@'127.0.0.1' IDENTIFIED BY '" +
                       escaped + "'; GRANT ALL ON app.* TO 'ops'@'127.0.0.1';"));

  // No database is set up by the helper; the fields below point the server to the private one
  // instead.
  auto created = TestServer::Create(/*with_database=*/false);
  ASSERT_FALSE(created.err) << created.err.Text();
  TestServer& s = *created.value;
  // The address form matters: the account was created for 127.0.0.1.
  s.config.mysql.host = "127.0.0.1";
  s.config.mysql.port = mdb.Port();
  s.config.mysql.user = "ops";
  s.config.mysql.password = password;
  s.config.mysql.db = "app";
  ASSERT_FALSE(s.StartServing()) << s.process->Stdout() << s.process->Stderr();
  const int port = s.config.server_port;

  HttpResponse first = Call(port, "POST", "/api/clusters", R"({"name":"before"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // The answer to the create, times included. After the outage, a read of the same cluster must
  // give this very text.
  const std::string kept = first.body;
  // The new database gives its first cluster the id 1, which the requests during the outage use.
  // This read also shows that the cluster can be reached beforehand.
  ASSERT_EQ(Call(port, "GET", "/api/clusters/1").status, 200);

  ASSERT_TRUE(mdb.Run("stop"));
  // What each route answers while the database is down. Reading or updating one cluster gives the
  // same 404 as a missing one; list, delete and create give 500. Just the create passes on the
  // database's error, and its end varies, so it is compared as a prefix.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } down[] = {
      {"GET", "/api/clusters/1", "", 404, R"({"error":"cluster not found"})"},
      {"GET", "/api/clusters", "", 500, R"({"error":"failed to list clusters"})"},
      {"PUT", "/api/clusters/1", "{}", 404, R"({"error":"cluster not found"})"},
      {"DELETE", "/api/clusters/1", "", 500, R"({"error":"failed to delete cluster"})"},
      {"POST", "/api/clusters", R"({"name":"during"})", 500,
       R"({"error":"failed to create cluster: Error 2002: *)"},
  };
  for (const auto& c : down) {
    HttpResponse r = Call(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.want.ends_with("*")) {
      EXPECT_THAT(r.body, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_TRUE(s.process->Running());
  // The messages about the lost connection go to standard error with this prefix, apart from the
  // statement log on standard output.
  EXPECT_THAT(s.process->Stderr(), HasSubstr("[mysql] "));

  // The database comes back on the same port with the same directory. The server gets no signal
  // and no restart, so the very next request must find its way to a new connection.
  ASSERT_TRUE(mdb.Run("start"));
  HttpResponse again = Call(port, "GET", "/api/clusters/1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, kept);
  HttpResponse second = Call(port, "POST", "/api/clusters", R"({"name":"after"})");
  EXPECT_EQ(second.status, 200) << second.body;
  // The two are "before" and "after"; the create that failed during the outage was not stored
  // later.
  EXPECT_THAT(Call(port, "GET", "/api/clusters").body, HasSubstr(R"("total":2})"));

  // Checked at the end, when the output covers the start, the outage and the recovery, each a
  // place where connection settings could be printed.
  EXPECT_THAT(s.process->Stdout() + s.process->Stderr(), ::testing::Not(HasSubstr(password)));
  // After an outage the server must still end on request, with status 0.
  ASSERT_TRUE(s.process->Signal(SIGTERM));
  EXPECT_EQ(s.process->Wait(), 0);
}

TEST(ClusterDatabaseStartupTest, UnreachableDatabaseEndsStartUpWithStatusOne) {
  // The settings of a database that can be reached. Each case below changes one of them, so the
  // failure has a single cause.
  auto env = MySQLFromEnv();
  ASSERT_FALSE(env.err) << env.err.Text();
  // A closed port, port 0, a refused password and an unknown database fail at different steps of
  // the connection. The last name holds "/" and "?", which would split a connection text if they
  // were not escaped.
  struct Case {
    std::string what;
    int port;
    std::string password;
    std::string db;
  } cases[] = {
      {"nothing listens", FreePort(), env.value.password, env.value.db},
      {"port 0", 0, env.value.password, env.value.db},
      {"refused login", env.value.port, "wrong-secret-password", env.value.db},
      {"missing database", env.value.port, env.value.password, "no_such_db/x?y"},
  };
  for (const auto& c : cases) {
    auto created = TestServer::Create(/*with_database=*/false);
    ASSERT_FALSE(created.err) << created.err.Text();
    TestServer& s = *created.value;
    // The whole section is copied first and the changed fields are set after it; the other way
    // round, the copy would overwrite them.
    s.config.mysql = env.value;
    s.config.mysql.port = c.port;
    s.config.mysql.password = c.password;
    s.config.mysql.db = c.db;
    // Start is used instead of StartServing, because this server is expected to end by itself.
    // Wait then gives its exit status.
    ASSERT_FALSE(s.Start());
    EXPECT_EQ(s.process->Wait(), 1) << c.what;
    const std::string out = s.process->Stdout();
    EXPECT_THAT(out, HasSubstr("\033[31m[error] \033[0mfailed to initialize database, got error "))
        << c.what << ": " << out;
    // The entry's position is the server's own call into the database layer.
    EXPECT_THAT(out, HasSubstr("pkg/db/db.cpp:")) << c.what;
    // The server reports the failure a second time in its own words, after the entry of the
    // database layer.
    EXPECT_THAT(out, HasSubstr("failed to connect database: ")) << c.what;
    // The server must give up before it opens its HTTP port, so that no client meets one that
    // cannot answer.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("http server is running"))) << c.what;
    // Both outputs are searched, since an error text about a failed login could easily carry the
    // settings it was tried with.
    EXPECT_THAT(out + s.process->Stderr(), ::testing::Not(HasSubstr(c.password))) << c.what;
  }
}

}  // namespace
}  // namespace morla::test
