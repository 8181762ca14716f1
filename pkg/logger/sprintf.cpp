#include <string>
#include <string_view>

#include "pkg/logger/logger.h"

namespace morla::logger {

// Fills %s, %d, %v, %w and %q with the argument texts in order and writes %% as %.
// A verb without an argument becomes "%!<verb>(MISSING)", unused arguments are listed
// at the end as "%!(EXTRA text, ...)", and an unknown verb as "%!<verb>(text)".
std::string Sprintf(std::string_view fmt, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == count) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    switch (verb) {
      case 's':
      case 'd':
      case 'v':
      case 'w':
        out += arg;
        break;
      case 'q':
        out += Quote(arg);
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out += '(';
        out += arg;
        out += ')';
    }
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

}  // namespace morla::logger
