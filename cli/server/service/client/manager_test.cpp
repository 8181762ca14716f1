/*
 * Checks that HostOfKey strips the port and IPv6 brackets, and gives nullopt for a key without a
 * port.
 */
#include "cli/server/service/client/manager.h"

#include <gtest/gtest.h>

namespace morla::client {
namespace {

TEST(HostOfKey, SplitsAtLastColon) {
  EXPECT_EQ(HostOfKey("10.0.0.5:40000"), "10.0.0.5");
  EXPECT_EQ(HostOfKey("[::1]:40000"), "::1");
  EXPECT_EQ(HostOfKey("::1"), std::nullopt);
  EXPECT_EQ(HostOfKey("host"), std::nullopt);
}

}  // namespace
}  // namespace morla::client
