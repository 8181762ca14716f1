#pragma once

// Repairs of received JSON text, so that bad text in an agent's message
// becomes U+FFFD instead of failing the message.

#include <optional>
#include <string>
#include <string_view>

namespace morla::json {

// Appends `in` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD (text::AppendRepaired, in the form a StringRepair takes).
void AppendRepairedUtf8(std::string& out, std::string_view in);
bool IsValidUtf8(std::string_view in);

// Returns a copy of a JSON text in which every \uXXXX escape of a UTF-16
// surrogate that is not part of a high/low pair is replaced by \ufffd (same
// length), or nullopt when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view json);

// Returns a copy of a JSON text in which every number whose exponent has ten
// or more significant digits (the parser refuses those past 2^31) is
// written with a short exponent and the same value: the zero it is when its
// digits are zeros or its exponent is hugely negative, or a number beyond the
// double range (1e999) when the exponent is hugely positive. Spaces after the
// new number keep the length. nullopt when there is no such number.
std::optional<std::string> ShortenHugeExponents(std::string_view json);

}  // namespace morla::json
