// A full process scan of the agent against the shell tools an operator would
// use for the same picture: `ss -tanp` (TCP sockets with their processes) plus
// `ps -eo pid,comm,args,stat,lstart,%cpu,%mem`, measured in the same run.
//
// Each configuration runs on the machine as it is and again with extra idle
// processes that each hold a listening and two connected loopback sockets,
// to show how both sides grow with the number of processes and sockets.
//
//   build-agent/bench/agent_scan_bench --benchmark_min_time=2
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/agent/process_rule.h"
#include "cli/agent/process_scanner.h"

extern char** environ;

namespace {

std::vector<pid_t> g_children;

// A child that holds a listener and a connected pair on loopback, then sleeps
// until it is killed (or its parent dies).
void ChildHoldingSockets() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::_exit(1);
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
  int s = ::accept(l, nullptr, nullptr);
  (void)s;
  for (;;) ::pause();
}

void SetChildren(std::size_t n) {
  while (g_children.size() > n) {
    pid_t pid = g_children.back();
    g_children.pop_back();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  while (g_children.size() < n) {
    pid_t pid = ::fork();
    if (pid == 0) ChildHoldingSockets();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    g_children.push_back(pid);
  }
  ::usleep(200'000);  // let the children open their sockets
}

// Runs a command with its output thrown away and waits for it.
void RunQuiet(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

const std::vector<const char*> kSs = {"ss", "-tanp"};
const std::vector<const char*> kPs = {"ps", "-eo", "pid,comm,args,stat,lstart,%cpu,%mem"};

void AgentFullScan(benchmark::State& state, std::size_t extra) {
  SetChildren(extra);
  morla::agent::ProcessScanner scanner;
  morla::agent::ProcessSelector all({}, {});
  std::size_t processes = 0, sockets = 0;
  for (auto _ : state) {
    auto r = scanner.Scan(all);
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    processes = r.value.size();
    sockets = 0;
    for (const auto& p : r.value) sockets += p.Connections ? p.Connections->size() : 0;
    benchmark::DoNotOptimize(r.value.data());
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["tcp_sockets"] = static_cast<double>(sockets);
}

// A rule that matches nothing: the cost of looking at every process's name.
void AgentRuleScan(benchmark::State& state, std::size_t extra) {
  SetChildren(extra);
  morla::agent::ProcessScanner scanner;
  morla::agent::ProcessSelector rule({}, {{"no-such-process", "keyword"}});
  for (auto _ : state) {
    auto r = scanner.Scan(rule);
    benchmark::DoNotOptimize(r.value.data());
  }
}

void SsPlusPs(benchmark::State& state, std::size_t extra) {
  SetChildren(extra);
  for (auto _ : state) {
    RunQuiet(kSs);
    RunQuiet(kPs);
  }
}

void Ss(benchmark::State& state, std::size_t extra) {
  SetChildren(extra);
  for (auto _ : state) RunQuiet(kSs);
}

void Ps(benchmark::State& state, std::size_t extra) {
  SetChildren(extra);
  for (auto _ : state) RunQuiet(kPs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::size_t extra : {std::size_t{0}, std::size_t{1000}}) {
    std::string suffix = "/extra_processes:" + std::to_string(extra);
    benchmark::RegisterBenchmark(("AgentFullScan" + suffix).c_str(), AgentFullScan, extra)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("AgentRuleScan" + suffix).c_str(), AgentRuleScan, extra)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("SsPlusPs" + suffix).c_str(), SsPlusPs, extra)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Ss" + suffix).c_str(), Ss, extra)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Ps" + suffix).c_str(), Ps, extra)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  SetChildren(0);
  benchmark::Shutdown();
  return 0;
}
