/*
 * Collects what is written to a pipe as one growing text.
 */
#include "pkg/db/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace morla::db::testing {

LogCapture::LogCapture() {
  EXPECT_EQ(::pipe(fds_), 0);
  ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
}

LogCapture::~LogCapture() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

// An empty pipe makes the non-blocking read return -1, which ends the loop; text_ keeps what
// earlier calls read.
std::string LogCapture::Read() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  return text_;
}

}  // namespace morla::db::testing
