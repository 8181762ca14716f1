#pragma once

#include <string_view>

#include "cli/server/http/context.h"

namespace morla::http {

// The standard content responder for content without a modification time or
// entity tag: the type from the name's extension or else from the content's
// first 512 bytes, "Accept-Ranges: bytes", single ranges (206 with
// Content-Range), several ranges (206 multipart/byteranges), 416 for ranges
// outside the content, and the conditional headers (If-Match with a tag: 412;
// If-None-Match "*": 304 for GET and HEAD, 412 otherwise; If-Range: the whole
// content). HEAD gets the head only; other methods get the content. `content`
// must stay valid until the answer is sent.
void ServeContent(Context& c, std::string_view name, std::string_view content);

}  // namespace morla::http
