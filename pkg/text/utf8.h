#pragma once

// UTF-8 as every part of the program reads it: one decoder, one rule for bytes
// that are not UTF-8, and the repair that turns each such byte into U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace morla::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// What a byte that does not start a valid sequence decodes as.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// One character read from UTF-8 text.
struct Rune {
  char32_t value;    // the code point, or kInvalid
  std::size_t size;  // bytes taken: the whole sequence, or 1 for an invalid byte
};

// Decodes the character at s[i] (i < s.size()). Only well-formed UTF-8 is a
// character: a lead byte without all its continuation bytes, an overlong form,
// an encoded surrogate or a value above U+10FFFF gives kInvalid for the lead
// byte alone, and decoding goes on at the next byte. So "\xE2\x82" is two
// invalid bytes and "\xED\xA0\x80" three.
inline Rune DecodeAt(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kInvalid, 1};
  }
  if (n > left) return {kInvalid, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = p[k];
    if (c < lo || c > hi) return {kInvalid, 1};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

// Whether all of `s` is well-formed UTF-8.
bool IsValid(std::string_view s);

// Appends `in` with every byte that DecodeAt finds invalid replaced by U+FFFD.
void AppendRepaired(std::string& out, std::string_view in);

}  // namespace morla::text
