// Quoting of record values: the rules decide per byte and per UTF-8 character whether a
// value can stand bare, and how each character is escaped inside double quotes.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/logger/value.h"

namespace morla::logger {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t rune;  // kInvalid for a byte that does not start a valid sequence
  std::size_t size;
};

// Decodes one UTF-8 character at s[i]. Overlong forms, surrogates and values above
// U+10FFFF are invalid; an invalid sequence consumes exactly one byte.
Decoded DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  if (i + n > s.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = b(k);
    if (c < lo || c > hi) return {kInvalid, 1};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

// Printable means a letter, mark, number, punctuation or symbol; separators (spaces)
// and the "other" categories (controls, formats, surrogates, private use, unassigned)
// are not.
bool IsPrintable(char32_t r) {
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const Decoded d = DecodeRune(s, i);
    if (d.rune == kInvalid || !IsPrintable(d.rune)) return true;
    i += d.size;
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const Decoded d = DecodeRune(s, i);
    if (d.rune == kInvalid) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (IsPrintable(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string RenderValue(std::string_view value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string Quote(std::string_view value) {
  std::string out;
  AppendQuoted(out, value);
  return out;
}

}  // namespace morla::logger
