/*
 * Reads the configuration file whole into memory and hands the text to ParseConfig; system
 * failures come back as an error beside a default record, and only InitConfig turns an error into
 * the end of the program.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "pkg/errors/system_text.h"

namespace morla::config {
namespace {

// The system's text for an errno value, as "op path: text" with the text in lower case.
Error SystemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + SystemText(std::strerror(err)));
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Config{}, SystemError("open", path, errno)};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal cut in before data came; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's value is saved first.
      const int err = errno;
      ::close(fd);
      return {Config{}, SystemError("read", path, err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseConfig(text);
}

Config InitConfig() {
  Result<Config> r = LoadConfig(kConfigFile);
  if (r.err) logger::StdFatal("load config failed: " + r.err.Text());
  return std::move(r.value);
}

}  // namespace morla::config
