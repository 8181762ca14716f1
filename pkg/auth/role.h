#pragma once

// Roles and what each may do.

#include <optional>
#include <string>
#include <string_view>

namespace morla::auth {

enum class Role {
  kViewer,  // reads: GET and HEAD of the API, the page, the diagnosis, the topology; scans
  kAdmin,   // everything, cluster changes and the workflow proxy included
};

// "viewer" or "admin" (exactly, lower case); nullopt for anything else.
std::optional<Role> ParseRole(std::string_view text);
std::string_view RoleName(Role role);

// Whether a caller of `role` may make a request of `method` (upper case, as on the
// wire) to `path` (the request target without its query, as the router matches it).
//
// An admin may do everything. A viewer may:
//   - GET and HEAD any path except the workflow proxy (/workflows and below);
//   - POST a cluster scan (/api/clusters/<id>/scan): it only reads the hosts;
//   - POST /api/logout, to end its own session.
// Nothing else: no cluster changes, no workflow proxy whatever the method. The
// workflow test is made on the path with percent-escapes decoded, runs of slashes
// taken as one and letter case ignored, so that no spelling of the path reaches
// the proxy past it.
bool Allowed(Role role, std::string_view method, std::string_view path);

// The first segment of a path as Allowed reads it: escapes decoded (repeatedly),
// backslashes taken as slashes, empty and "." segments dropped, ".." applied, in
// lower case. Empty for "/". "/API//Clusters/1" -> "api", "/%2577orkflows" -> "workflows".
std::string FirstPathSegment(std::string_view path);

}  // namespace morla::auth
