#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/server/model/cluster.h"
#include "pkg/errors/error.h"
#include "pkg/json/record.h"

namespace morla::handler {

// The body of POST /api/clusters. Name is required (absent, null and "" are
// refused); absent or null hosts stay absent, absent or null rules are empty.
struct CreateClusterRequest {
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::string>> Hosts;
  model::Rule Rules;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &CreateClusterRequest::Name),
                      json::Field("description", &CreateClusterRequest::Description),
                      json::Field("hosts", &CreateClusterRequest::Hosts),
                      json::Field("rules", &CreateClusterRequest::Rules)};
  }
};

// The body of PUT /api/clusters/:id. A field that is absent or null is not
// given; any other value, also "" or [] or {}, is.
struct UpdateClusterRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> Hosts;
  std::optional<model::Rule> Rules;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &UpdateClusterRequest::Name),
                      json::Field("description", &UpdateClusterRequest::Description),
                      json::Field("hosts", &UpdateClusterRequest::Hosts),
                      json::Field("rules", &UpdateClusterRequest::Rules)};
  }
};

// Decodes the first JSON value of a request body into the request and checks
// its rules. The error text is the answer's: "EOF" for a body of nothing but
// white space, the decoder's description of any JSON fault, or one line per
// failed field rule.
Error BindCreateClusterRequest(std::string_view body, CreateClusterRequest& out);
Error BindUpdateClusterRequest(std::string_view body, UpdateClusterRequest& out);

}  // namespace morla::handler
