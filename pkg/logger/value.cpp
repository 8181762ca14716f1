// Quoting of record values: the rules decide per byte and per UTF-8 character whether a
// value can stand bare, and how each character is escaped inside double quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/logger/value.h"
#include "pkg/text/printable.h"
#include "pkg/text/utf8.h"

namespace morla::logger {
namespace {

// Stops at the first character that forces quotes. An empty value needs them to be visible at all.
// A backslash does not force them, so C:\dir stays bare and is doubled only when something else
// brings the quotes in.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // 0x20 and below takes in the space along with the control characters.
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeAt(s, i);
    if (r.value == text::kInvalid || !text::IsPrintable(r.value)) return true;
    i += r.size;
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 4 * digits bits, highest digit first and padded with zeros: v = 0xA0 with digits
// = 4 uses shifts 12, 8, 4, 0 and gives 00a0.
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
      // The continue statements belong to the for loop, not the switch; i has already moved past
      // the byte.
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
    const text::Rune r = text::DecodeAt(s, i);
    // Only the byte at i is written, so a bad sequence comes out byte by byte: C0 AF becomes
    // \xc0\xaf.
    if (r.value == text::kInvalid) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (text::IsPrintable(r.value)) {
      // Printable characters are copied as their original bytes, even inside quotes.
      out.append(s.substr(i, r.size));
    } else if (r.value < 0x10000) {
      out += "\\u";
      AppendHex(out, r.value, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.value, 8);
    }
    i += r.size;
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

// The marker comes on top of max_bytes, so a cut text can be longer than the limit.
std::string Clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Here max_bytes is below the size, so text[cut] exists. With "ab\xc3\xa9z" and 3, text[3] is
  // the continuation byte A9, cut drops to 2 where C3 starts the character, and "ab" is kept.
  // Three steps are enough because a UTF-8 sequence has at most three continuation bytes.
  std::size_t cut = max_bytes;
  // Back to the start of a sequence when the cut falls on a continuation byte.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += "...[truncated, ";
  out += std::to_string(text.size());
  out += " bytes]";
  return out;
}

}  // namespace morla::logger
