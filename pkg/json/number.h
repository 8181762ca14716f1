#pragma once

#include <string_view>

namespace morla::json {

// The double nearest to a JSON number's text (the parser's own conversion is not
// always correctly rounded). Underflow gives zero, keeping the sign; a number
// beyond the double range gives infinity, which no double field accepts.
double ParseDouble(std::string_view text);

}  // namespace morla::json
