/*
 * Pins the exact text Sprintf returns for arguments of several types, both when verbs and
 * arguments match and when they do not.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "pkg/errors/error.h"
#include "pkg/logger/logger.h"

namespace morla::logger {
namespace {

TEST(SprintfTest, FillsPlaceholdersInOrder) {
  EXPECT_EQ(Sprintf("scan %s on %d hosts", std::string("web"), 3), "scan web on 3 hosts");
  EXPECT_EQ(Sprintf("err: %v", morla::Error("boom")), "err: boom");
  EXPECT_EQ(Sprintf("wrapped: %w", morla::Error("inner")), "wrapped: inner");
  EXPECT_EQ(Sprintf("name %q", "a \"b\""), R"(name "a \"b\"")");
  EXPECT_EQ(Sprintf("100%% of %v", true), "100% of true");
  // 18446744073709551615 is 2^64 - 1: carried through a signed 64-bit type it would print as -1.
  EXPECT_EQ(Sprintf("%d %d", std::int64_t{-5}, 18446744073709551615ull), "-5 18446744073709551615");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(SprintfTest, MarksArgumentMismatches) {
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2, "three"), "one%!(EXTRA 2, three)");
  // The unknown verb still uses up its argument, so no EXTRA part follows.
  EXPECT_EQ(Sprintf("%z", "x"), "%!z(x)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

}  // namespace
}  // namespace morla::logger
