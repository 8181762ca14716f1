#include "cli/server/service/diagnosis/errno_text.h"

#include <cstring>

#include "pkg/errors/system_text.h"

namespace morla::diagnosis {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: the text may or may not be placed in buf.
  return SystemText(::strerror_r(err, buf, sizeof buf));
}

}  // namespace morla::diagnosis
