#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morla::http {

// Splits a request target into its raw path and raw query. Accepts the origin
// form ("/p?q"), the absolute form ("http://host/p?q") and "*". False for any
// other form.
bool SplitTarget(std::string_view target, std::string_view& raw_path, std::string_view& raw_query);

// Decodes %XX escapes (every byte, "/" and NUL included). False for a '%' not
// followed by two hex digits.
bool PercentDecode(std::string_view in, std::string& out);

// The first value of `key` in a raw query ("a=1&b=2"), with %XX and '+' decoded
// ('+' is a space; with plus_as_space false it stays a plus sign, for values such
// as signed numbers, where a space can never stand).
// Pairs that do not decode, or that hold a ';', are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key,
                                      bool plus_as_space = true);

// Appends a decoded path in escaped form: characters that may stand in a path
// segment stay, everything else becomes %XX.
void AppendEscapedPath(std::string& out, std::string_view path);

// Lexical path cleaning: one slash between elements, "." removed, ".." removes
// the element before it (never above the root of a rooted path), no trailing
// slash; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace morla::http
