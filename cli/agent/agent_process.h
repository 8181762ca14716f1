#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace morla::agent {

// A program (in the tests: the morla-agent binary) run as a child process with
// its standard output and error in a temporary file. The child gets none of
// this process's descriptors beyond 0 to 2 (an inherited listening socket would
// keep a test's port open) and is killed when this process dies, so that a
// crashed test leaves nothing behind. The destructor kills and reaps it.
class AgentProcess {
 public:
  // argv[0] is the path of the executable.
  explicit AgentProcess(std::vector<std::string> argv);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The child's pid, or -1 when it could not be started.
  pid_t Pid() const { return pid_; }
  // Everything the child has written so far.
  std::string Log() const;
  // The exit status (128 + signal number when killed by a signal), or -1 when
  // the child is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string log_path_;
};

// Polls `done` every 10 ms until it holds or `timeout` has passed; returns its last value.
template <class F>
bool PollUntil(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace morla::agent

#include <thread>

namespace morla::agent {

template <class F>
bool PollUntil(F&& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace morla::agent
