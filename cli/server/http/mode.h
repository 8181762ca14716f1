#pragma once

#include <string_view>

namespace morla::http {

// The HTTP layer runs in development mode unless the environment variable
// MORLA_HTTP_MODE is "release". Development mode writes notices, the route
// list and redirect notes to standard output, and the request head into panic
// reports; release mode leaves them out.
inline constexpr const char* kModeEnv = "MORLA_HTTP_MODE";

bool ReleaseMode();
// Overrides the environment, for tests.
void SetReleaseMode(bool release);

// In development mode: "[HTTP-debug] " + text + line feed on standard output.
void DebugPrint(std::string_view text);

}  // namespace morla::http
