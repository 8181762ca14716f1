/*
 * Checks the role names and a table of requests against Allowed. Most of the table is about
 * viewers: what they may read, the two POSTs they may make, the changes refused to them and the
 * many ways to spell the workflow path. Each request is also made as an admin, who must get
 * through.
 */
#include "pkg/auth/role.h"

#include <gtest/gtest.h>

#include <string>

namespace morla::auth {
namespace {

TEST(RoleTest, Names) {
  EXPECT_EQ(ParseRole("viewer"), Role::kViewer);
  EXPECT_EQ(ParseRole("admin"), Role::kAdmin);
  // Names are matched exactly, so a capital letter gives no role rather than a guess.
  EXPECT_EQ(ParseRole("Admin"), std::nullopt);
  EXPECT_EQ(ParseRole(""), std::nullopt);
  EXPECT_EQ(ParseRole("root"), std::nullopt);
  EXPECT_EQ(RoleName(Role::kViewer), "viewer");
  EXPECT_EQ(RoleName(Role::kAdmin), "admin");
}

TEST(RoleTest, WhatEachRoleMayDo) {
  struct Case {
    const char* method;
    const char* path;
    bool viewer;
  };
  // The bool is the answer for a viewer; an admin's answer needs no column, being true in every
  // row. "/api/clusters//scan" has no id, and "/api/clusters/../scan" has ".." in its place, which
  // is refused as an id. "/api/%2e%2e/workflows/x" decodes to a ".." that removes "api", leaving
  // "workflows" first. "/workflowsx" is allowed because the whole segment is compared, and
  // "/api/workflows" because its first segment is "api".
  const Case cases[] = {
      // Reads of the API, the page, the diagnosis and the topology.
      {"GET", "/ping", true},
      {"GET", "/", true},
      {"HEAD", "/", true},
      {"GET", "/assets/index-abc.js", true},
      {"GET", "/api/clusters", true},
      {"GET", "/api/clusters/7", true},
      {"HEAD", "/api/clusters/7", true},
      {"GET", "/api/cluster", true},
      {"GET", "/api/clients", true},
      {"GET", "/api/diagnosis", true},
      {"GET", "/api/diagnosis/run-1/detail", true},
      // A scan is a POST that only reads.
      {"POST", "/api/clusters/7/scan", true},
      {"POST", "/api/logout", true},
      // Changes.
      {"POST", "/api/clusters", false},
      {"PUT", "/api/clusters/7", false},
      {"DELETE", "/api/clusters/7", false},
      {"PATCH", "/api/clusters/7", false},
      {"POST", "/api/clusters/7/scan/extra", false},
      {"POST", "/api/clusters//scan", false},
      {"POST", "/api/clusters/7/8/scan", false},
      {"POST", "/api/clusters/../scan", false},
      {"OPTIONS", "/api/clusters", false},
      {"TRACE", "/", false},
      {"get", "/api/clusters", false},
      // The workflow proxy, whatever the method or spelling.
      {"GET", "/workflows", false},
      {"GET", "/workflows/", false},
      {"GET", "/workflows/api/v1/runs", false},
      {"HEAD", "/workflows/x", false},
      {"POST", "/workflows/run", false},
      {"GET", "//workflows/x", false},
      {"GET", "/Workflows/x", false},
      {"GET", "/%77orkflows/x", false},
      {"GET", "/%2577orkflows/x", false},
      {"GET", "/./workflows/x", false},
      {"GET", "/api/../workflows/x", false},
      {"GET", "/api/%2e%2e/workflows/x", false},
      {"GET", "\\workflows\\x", false},
      // Names that only begin like it.
      {"GET", "/workflowsx", true},
      {"GET", "/api/workflows", true},
  };
  for (const Case& c : cases) {
    // Puts method and path into the failure message, as the expectations below do not show which
    // row they belong to.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Allowed(Role::kViewer, c.method, c.path), c.viewer);
    // This holds even for rows with "TRACE" or a lower-case method, since the admin test comes
    // before method and path are looked at.
    EXPECT_TRUE(Allowed(Role::kAdmin, c.method, c.path));
  }
}

}  // namespace
}  // namespace morla::auth
