#pragma once

#include <string>
#include <string_view>

namespace morla::logger {

// Appends one record value to a line, quoted when it needs it (see RenderValue).
void AppendValue(std::string& out, std::string_view value);

}  // namespace morla::logger
