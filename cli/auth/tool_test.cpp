/*
 * Checks the token and hash commands through Run with string streams, and once through the built
 * program behind a real pipe. The stream tests go through RunTool, which collects the status and
 * both outputs. Hashes are checked by verifying the password against them, since a salted hash
 * differs from run to run.
 */
#include "cli/auth/tool.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/auth/digest.h"
#include "pkg/auth/password.h"

namespace morla::authtool {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out, err;
};

// Passes tty_in as false, so the password is read once and the terminal is never touched.
Outcome RunTool(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = Run(args, in, out, err, false);
  return {status, out.str(), err.str()};
}

TEST(AuthToolTest, HashPasswordFromStandardInput) {
  struct Case {
    std::string input;
    std::string password;  // what the hash must verify
  };
  const Case cases[] = {
      {"correct horse\n", "correct horse"}, {"with crlf\r\n", "with crlf"},
      {"no newline", "no newline"},         {"first line\nsecond line\n", "first line"},
      {" spaces kept \n", " spaces kept "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Cost 4 is the lowest accepted; each step up doubles the work of hashing, and every case here
    // hashes once and verifies twice.
    const Outcome o = RunTool({"hash-password", "--cost", "4"}, c.input);
    ASSERT_EQ(o.status, 0) << o.err;
    // A bcrypt hash has 60 characters, and the newline makes 61.
    ASSERT_EQ(o.out.size(), 61u) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    const std::string hash = o.out.substr(0, 60);
    EXPECT_TRUE(auth::IsBcryptHash(hash));
    // The cost is written with two digits, so 4 appears as "04".
    EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
    EXPECT_TRUE(auth::VerifyPassword(c.password, hash));
    EXPECT_FALSE(auth::VerifyPassword(c.password + "x", hash));
  }
}

TEST(AuthToolTest, NewTokenPrintsTokenAndItsDigest) {
  const Outcome a = RunTool({"new-token"});
  const Outcome b = RunTool({"new-token"});
  ASSERT_EQ(a.status, 0) << a.err;
  std::istringstream lines(a.out);
  std::string token_line, digest_line;
  std::getline(lines, token_line);
  std::getline(lines, digest_line);
  ASSERT_THAT(token_line, ::testing::StartsWith("token: "));
  ASSERT_THAT(digest_line, ::testing::StartsWith("sha256: "));
  // Skips the 7 characters of "token: "; the digest line below skips the 8 of "sha256: ".
  const std::string token = token_line.substr(7);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(digest_line.substr(8), auth::Sha256Hex(token));
  // The outputs of two runs must differ, which a fixed or repeated token would fail.
  EXPECT_NE(a.out, b.out);
}

TEST(AuthToolTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Status 2 marks a wrong command line and 1 a password that cannot be used. The `err` field need
  // only occur somewhere in the message. The 73-byte password is one byte over the limit of 72.
  const Case cases[] = {
      {{}, "", 2, "Usage:"},
      {{"frobnicate"}, "", 2, "unknown command \"frobnicate\""},
      {{"hash-password", "--cost", "3"}, "pw\n", 2, "--cost takes a number from 4 to 31"},
      {{"hash-password", "--cost", "x"}, "pw\n", 2, "--cost"},
      {{"hash-password", "extra"}, "pw\n", 2, "unexpected argument \"extra\""},
      {{"hash-password", "--cost", "4"}, "", 1, "no password on standard input"},
      {{"hash-password", "--cost", "4"}, "\n", 1, "the password is empty"},
      {{"hash-password", "--cost", "4"}, std::string(73, 'a') + "\n", 1, "longer than 72 bytes"},
      {{"new-token", "x"}, "", 2, "unexpected argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome o = RunTool(c.args, c.input);
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(o.err, HasSubstr(c.err));
    // A refusal must leave standard output empty, so that a script cannot take part of a message
    // for a hash.
    EXPECT_EQ(o.out, "");
  }
  const Outcome help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("morla-auth hash-password"));
}

// The installed program reads a password from a pipe.
TEST(AuthToolBinary, HashesFromAPipe) {
  // MORLA_AUTH_BINARY has to be defined by the build as a string literal with the program's path.
  // The doubled backslash reaches the shell as \n, which printf turns into the newline.
  const std::string cmd =
      "printf 'pipe pw\\n' | " + std::string(MORLA_AUTH_BINARY) + " hash-password --cost 4";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not an exit code, and the shell reports the last command of the
  // pipeline, here the program under test.
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(out.size(), 61u) << out;
  EXPECT_TRUE(auth::VerifyPassword("pipe pw", out.substr(0, 60)));
}

}  // namespace
}  // namespace morla::authtool
