#include "pkg/json/text_repair.h"

#include <cstdint>
#include <string>

#include "pkg/text/utf8.h"

namespace morla::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` may stand before (or after) a number in JSON text.
bool IsDelimiter(char c, bool before) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
      return true;
    case '[':
    case ':':
      return before;
    case ']':
    case '}':
      return !before;
    default:
      return false;
  }
}

// The number json[start, end) written with a short exponent: its digits are
// json[int_begin, int_end) and json[frac_begin, frac_end), its exponent's
// significant digits json[exp_begin, exp_end) (ten or more) with sign `exp_neg`.
std::string ShortNumber(std::string_view json, bool neg, std::size_t int_begin, std::size_t int_end,
                        std::size_t frac_begin, std::size_t frac_end, bool exp_neg,
                        std::size_t exp_begin, std::size_t exp_end) {
  std::string digits(json.substr(int_begin, int_end - int_begin));
  digits.append(json.substr(frac_begin, frac_end - frac_begin));
  const std::size_t first = digits.find_first_not_of('0');
  std::string out = neg ? "-" : "";
  if (first == std::string::npos) return out + "0e0";
  // The value is 0.<digits from first> times ten to `scale`. The exponent
  // saturates at 10^15: past that, only its sign matters.
  std::int64_t exp = 0;
  for (std::size_t k = exp_begin; k < exp_end && exp < 1'000'000'000'000'000; ++k) {
    exp = exp * 10 + (json[k] - '0');
  }
  if (exp_neg) exp = -exp;
  const std::int64_t scale =
      exp + static_cast<std::int64_t>(int_end - int_begin) - static_cast<std::int64_t>(first);
  if (scale > 400) return out + "1e999";
  if (scale < -400) return out + "0e0";
  // Only a number of a billion digits or more gets here.
  std::size_t last = digits.find_last_not_of('0');
  out += "0.";
  out.append(digits, first, last - first + 1);
  out += 'e';
  out += std::to_string(scale);
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at json[i] (the backslash), or -1.
int EscapeUnit(std::string_view json, std::size_t i) {
  if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = Hex(json[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

bool IsValidUtf8(std::string_view in) { return text::IsValid(in); }

void AppendRepairedUtf8(std::string& out, std::string_view in) { text::AppendRepaired(out, in); }

std::optional<std::string> ReplaceLoneSurrogates(std::string_view json) {
  std::optional<std::string> fixed;
  std::size_t i = json.find('\\');
  while (i != std::string_view::npos && i + 1 < json.size()) {
    if (json[i + 1] != 'u') {
      i = json.find('\\', i + 2);  // a two-character escape
      continue;
    }
    int unit = EscapeUnit(json, i);
    if (unit < 0) {
      i = json.find('\\', i + 2);  // malformed; the parser reports it
      continue;
    }
    std::size_t next = i + 6;
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapeUnit(json, next);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next += 6;  // a valid pair
      } else {
        lone = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!fixed) fixed.emplace(json);
      fixed->replace(i, 6, "\\ufffd");
    }
    i = json.find('\\', next);
  }
  return fixed;
}

std::optional<std::string> ShortenHugeExponents(std::string_view json) {
  std::optional<std::string> fixed;
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = json[i];
    if (c == '"') {
      for (++i; i < n && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++i;
      continue;
    }
    // Only a whole token of the number grammar, between delimiters, counts:
    // nothing here may turn text the parser would refuse into a number.
    const std::size_t start = i;
    const bool after_delimiter = start == 0 || IsDelimiter(json[start - 1], true);
    const bool neg = c == '-';
    if (neg) ++i;
    const std::size_t int_begin = i;
    while (i < n && IsDigit(json[i])) ++i;
    const std::size_t int_end = i;
    bool valid = int_end > int_begin && (json[int_begin] != '0' || int_end - int_begin == 1);
    std::size_t frac_begin = i, frac_end = i;
    if (i < n && json[i] == '.') {
      frac_begin = ++i;
      while (i < n && IsDigit(json[i])) ++i;
      frac_end = i;
      valid = valid && frac_end > frac_begin;
    }
    if (i >= n || (json[i] != 'e' && json[i] != 'E')) continue;
    ++i;
    bool exp_neg = false;
    if (i < n && (json[i] == '+' || json[i] == '-')) exp_neg = json[i++] == '-';
    while (i < n && json[i] == '0') ++i;
    const std::size_t exp_begin = i;
    while (i < n && IsDigit(json[i])) ++i;
    valid = valid && after_delimiter && (i == n || IsDelimiter(json[i], false));
    if (!valid || i - exp_begin < 10) continue;
    std::string shorter =
        ShortNumber(json, neg, int_begin, int_end, frac_begin, frac_end, exp_neg, exp_begin, i);
    if (!fixed) fixed.emplace(json);
    shorter.resize(i - start, ' ');
    fixed->replace(start, i - start, shorter);
  }
  return fixed;
}

}  // namespace morla::json
