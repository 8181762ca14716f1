#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morla::logger {

// Appends one record value to a line, quoted when it needs it (see RenderValue).
void AppendValue(std::string& out, std::string_view value);

// A text from a peer as a record shows it: whole up to `max_bytes`, otherwise its
// first `max_bytes` bytes (never ending inside a UTF-8 sequence) followed by
// "...[truncated, N bytes]" with the full length, so that a peer cannot make a
// record as long as what it sends.
inline constexpr std::size_t kMaxPeerTextBytes = 256;
std::string Clip(std::string_view text, std::size_t max_bytes = kMaxPeerTextBytes);

}  // namespace morla::logger
