#pragma once

#include <string>

namespace morla::db::testing {

// For tests: a pipe that collects what the layer's console log or fault lines write.
// Both ends are non-blocking, so a test that reads late loses lines past the pipe's
// capacity instead of hanging the writer.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The write end, for Options::log_fd and the like.
  int fd() const { return fds_[1]; }
  // Everything written so far.
  std::string Read();

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

}  // namespace morla::db::testing
