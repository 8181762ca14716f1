/*
 * Strict decimal parsers that report bad input as an empty optional. Both let AllDigits refuse
 * stray characters first, then leave range checking to from_chars.
 */
#include "cli/server/http/handler/cluster_params.h"

#include <charconv>
#include <limits>

namespace morla::handler {
namespace {

bool AllDigits(std::string_view text) {
  // Without this, empty text would pass the loop below.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> ParseID(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  // Only one sign is removed, so "+-1" still holds a "-" and fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!AllDigits(text)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative range reaches one further, so a magnitude of 9223372036854775808 is valid only
    // here.
    if (magnitude > kMax + 1) return std::nullopt;
    // Unsigned subtraction wraps: 3 becomes 18446744073709551613, which converts to -3. The lowest
    // value works too, whereas negating it as a signed number would overflow.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace morla::handler
