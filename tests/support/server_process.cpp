/*
 * Runs a server binary as a child process and observes it from outside, through its log files,
 * /proc and waitpid. Start forks and execs; the polling methods then share one exit status, which
 * Reap fills in once and which stays set. While it is empty the pid still belongs to this child,
 * and signals are sent only in that state.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

#ifndef MORLA_SERVER_BINARY
#error "the build must define MORLA_SERVER_BINARY"
#endif

namespace morla::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

std::string ServerBinary() { return MORLA_SERVER_BINARY; }

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::filesystem::path& dir,
                                                            const std::string& binary) {
  // These strings are built before the fork because the child must not allocate memory.
  const std::string exe = binary.empty() ? ServerBinary() : binary;
  const std::string out_path = (dir / "stdout.log").string();
  const std::string err_path = (dir / "stderr.log").string();
  const std::string work_dir = dir.string();
  if (::access(exe.c_str(), X_OK) != 0) {
    return {nullptr, Error("server binary not executable: " + exe)};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return {nullptr, Error("fork failed")};
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    // The parent may have died before prctl took effect, in which case no death signal would come;
    // a changed parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask survives exec, so one inherited from the test could keep SIGTERM from
    // reaching the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Opened before chdir, so a relative dir still resolves against the test's own working
    // directory.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  // A child that fails before or at exec is not reported here; it shows up later as exit status
  // 127.
  return {std::unique_ptr<ServerProcess>(new ServerProcess(pid, dir)), {}};
}

ServerProcess::~ServerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ / "stdout.log"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ / "stderr.log"); }

// Collects the exit status at most once. With block false it returns false immediately while the
// child runs; after success, later calls answer from status_ without another waitpid.
bool ServerProcess::Reap(bool block) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool ServerProcess::Running() { return !Reap(false); }

bool ServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                  Stream stream) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Sampled before reading the log: if the process had already ended, the read below sees its
    // final output, so text written just before exit is not missed.
    const bool ended = !Running();
    const std::string now = stream == Stream::kStdout ? Stdout() : Stderr();
    if (now.find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ServerProcess::WaitUntilCatching(int sig, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    if (!Running()) return false;
    std::ifstream in(status_path);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal with signal N at bit N-1: SIGTERM is 15, so bit 14, and a mask of
      // 4000 matches.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// After reaping, the kernel may give the pid to another process, so a known status blocks the
// kill.
bool ServerProcess::Signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

}  // namespace morla::test
