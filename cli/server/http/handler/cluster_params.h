#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morla::handler {

// A cluster id as paths and queries carry it: one or more ASCII digits (leading
// zeros allowed), no sign or spaces, at most 4294967295.
std::optional<std::uint32_t> ParseID(std::string_view text);

// A signed 64-bit decimal integer: an optional "+" or "-", then one or more
// ASCII digits, nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view text);

}  // namespace morla::handler
