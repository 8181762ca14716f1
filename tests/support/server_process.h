#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::test {

// Path of the built morla-server executable (set by the build).
std::string ServerBinary();

// A running morla-server started in a working directory (which should hold its
// config.yaml). Standard output and error go to <dir>/stdout.log and <dir>/stderr.log.
// The destructor kills (SIGKILL) and reaps a process that is still running.
class ServerProcess {
 public:
  enum class Stream { kStdout, kStderr };

  // Starts the binary (default ServerBinary()) with `dir` as working directory.
  static Result<std::unique_ptr<ServerProcess>> Start(const std::filesystem::path& dir,
                                                      const std::string& binary = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Polls the stream until it contains `text`. False when the timeout passes or the
  // process has exited without writing it.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     Stream stream = Stream::kStdout);

  // Polls /proc until the process catches `sig` (has installed a handler for it), so that
  // a signal sent afterwards reaches the program rather than its default action.
  bool WaitUntilCatching(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a signal; false when the process is gone.
  bool Signal(int sig);
  // Waits for the process to end: its exit status, or 128+N when killed by signal N;
  // std::nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True while the process has not ended (reaps it when it has).
  bool Running();

 private:
  ServerProcess(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
  bool Reap(bool block);

  pid_t pid_;
  std::filesystem::path dir_;
  std::optional<int> status_;
};

}  // namespace morla::test
