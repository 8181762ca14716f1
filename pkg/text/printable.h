#pragma once

namespace morla::text {

// Whether a character is printable: a letter, mark, number, punctuation or
// symbol. Spaces (U+0020 too), controls, format characters, surrogates, private
// use and unassigned code points are not, nor is anything above U+10FFFF. The
// categories are those of the Unicode version printable_table.inc was made from.
bool IsPrintable(char32_t c);

// The Unicode version whose categories IsPrintable follows.
struct UnicodeVersion {
  unsigned major;
  unsigned minor;
};
UnicodeVersion PrintableVersion();

}  // namespace morla::text
