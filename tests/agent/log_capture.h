#pragma once

// Points the process logger at an in-memory file for the life of the object,
// so that tests can read the records written meanwhile. Restores standard
// output afterwards.

#include <string>

namespace morla::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction.
  std::string Text() const;
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }

 private:
  int fd_ = -1;
};

}  // namespace morla::test
