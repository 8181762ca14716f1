#pragma once

// Repairs of received JSON text, so that bad text in an agent's message
// becomes U+FFFD instead of failing the message.

#include <optional>
#include <string>
#include <string_view>

namespace morla::json {

// Appends `in` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
void AppendRepairedUtf8(std::string& out, std::string_view in);
bool IsValidUtf8(std::string_view in);

// Returns a copy of a JSON text in which every \uXXXX escape of a UTF-16
// surrogate that is not part of a high/low pair is replaced by \ufffd (same
// length), or nullopt when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view json);

}  // namespace morla::json
