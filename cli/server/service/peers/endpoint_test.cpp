#include "cli/server/service/peers/endpoint.h"

#include <gtest/gtest.h>

namespace morla::peers {
namespace {

TEST(SecretMatches, ComparesWholeTexts) {
  EXPECT_TRUE(SecretMatches("s3cret", "s3cret"));
  EXPECT_FALSE(SecretMatches("s3cre", "s3cret"));
  EXPECT_FALSE(SecretMatches("s3cretX", "s3cret"));
  EXPECT_FALSE(SecretMatches("", "s3cret"));
  EXPECT_FALSE(SecretMatches("", ""));
  EXPECT_FALSE(SecretMatches("s3cres", "s3cret"));
}

}  // namespace
}  // namespace morla::peers
