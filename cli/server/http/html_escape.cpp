/*
 * Copies text into the caller's string one byte at a time, swapping five markup characters for
 * entities; it only appends, so earlier output stays.
 */
#include "cli/server/http/html_escape.h"

namespace morla::http {

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
}

}  // namespace morla::http
