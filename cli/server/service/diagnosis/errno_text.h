#pragma once

#include <string>

namespace morla::diagnosis {

// The system's text for an errno value, starting in lower case
// ("no such file or directory") like the other error texts of the server.
std::string ErrnoText(int err);

}  // namespace morla::diagnosis
