#include "cli/server/service/diagnosis/errno_text.h"

#include <cstring>

namespace morla::diagnosis {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: the text may or may not be placed in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace morla::diagnosis
