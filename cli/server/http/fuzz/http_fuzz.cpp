// libFuzzer target over the HTTP request path: the input is what a client
// sends on one connection, fed into a real session (session_input.h). Any
// crash, sanitizer report, exception out of the io_context, hang or broken
// invariant is a finding.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/server/http/fuzz/session_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request log goes to standard output, one line per request: drop it.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morla::http::fuzz::RunSessionInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
