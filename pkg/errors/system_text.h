#pragma once

#include <string>

namespace morla {

// A system error description in the form error texts use: the first letter in
// lower case ("Address already in use" -> "address already in use"). A word in
// capitals, such as "EOF", stays as it is.
inline std::string SystemText(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace morla
