/*
 * Checks the JSON text a cluster is written as and the forms a rule is read from. The encoding is
 * compared as a whole string, so a change in the name, order or omission of a field shows up here.
 */
#include "cli/server/model/cluster.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace morla::model {
namespace {

using namespace std::chrono;

// Sets the time zone of the whole process and does not restore it afterwards; tzset makes the C
// library take up the new TZ.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UtcZone, ClusterJsonForm) {
  Cluster c;
  c.ID = 7;
  c.Name = "web";
  c.Description = "front <end>";
  c.Rules.PIDs = {1, -2};
  c.Rules.Processes = {{"nginx", ""}, {"java", "-jar app"}};
  // The 120 ms are expected as ".12", without the trailing zero, and the whole second below as no
  // fraction at all.
  c.CreatedAt = sys_days(year(2026) / 3 / 4) + hours(5) + milliseconds(120);
  c.UpdatedAt = sys_days(year(2026) / 3 / 4) + hours(5);
  struct Case {
    std::optional<std::vector<std::string>> hosts;
    // The first row copies c.Rules while the table is built, so the loop can overwrite c.Rules
    // without changing the row.
    Rule rules;
    std::string want;
  } cases[] = {
      {std::nullopt, c.Rules,
       R"({"id":7,"name":"web","description":"front \u003cend\u003e","hosts":null,)"
       R"("rules":{"pids":[1,-2],"cmd_line_rules":[{"process_name":"nginx"},)"
       R"({"process_name":"java","arg_keyword":"-jar app"}]},)"
       R"("created_at":"2026-03-04T05:00:00.12Z","updated_at":"2026-03-04T05:00:00Z"})"},
      {std::vector<std::string>{}, Rule{},
       R"({"id":7,"name":"web","description":"front \u003cend\u003e","hosts":[],"rules":{},)"
       R"("created_at":"2026-03-04T05:00:00.12Z","updated_at":"2026-03-04T05:00:00Z"})"},
  };
  for (const auto& k : cases) {
    c.Hosts = k.hosts;
    c.Rules = k.rules;
    EXPECT_EQ(json::Encode(c), k.want);
  }
}

TEST(RuleTest, DecodesTheStoredAndRequestForms) {
  struct Case {
    std::string text;
    // The "PIDS" row shows that the letter case of a key does not matter. It also holds both ends
    // of the 32-bit range; one more, 2147483648, must fail.
    Rule want;
    std::string err;
  } cases[] = {
      {"{}", Rule{}, ""},
      {"null", Rule{}, ""},
      {R"({"pids":null,"cmd_line_rules":[{"process_name":"a"}]})", Rule{{}, {{"a", ""}}}, ""},
      {R"({"PIDS":[2147483647,-2147483648]})", Rule{{2147483647, -2147483648}, {}}, ""},
      {R"({"pids":[2147483648]})", Rule{}, "json: cannot unmarshal number 2147483648"},
      {R"({"pids":"1"})", Rule{}, "json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    Rule r;
    Error err = json::Decode(c.text, r);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(r, c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      // Only the start of the message is compared, so the text after it is free to change.
      EXPECT_TRUE(err.Text().starts_with(c.err)) << err.Text();
    }
  }
}

}  // namespace
}  // namespace morla::model
