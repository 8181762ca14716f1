#pragma once

#include <string>
#include <string_view>

namespace morla::http {

// Appends `s` with the five characters that are special in HTML text and
// attribute values escaped (& < > " '), as the redirect bodies and folder
// listings write them.
void AppendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace morla::http
