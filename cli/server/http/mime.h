#pragma once

#include <string_view>

namespace morla::http {

// The media type for a file name's extension (case-insensitive), or "" when
// the extension has no known type. Text types carry "; charset=utf-8".
std::string_view TypeByExtension(std::string_view name);

// The media type of content judged by its first 512 bytes (HTML, XML, PDF,
// images, fonts, archives, media, text); "application/octet-stream" when
// nothing fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace morla::http
