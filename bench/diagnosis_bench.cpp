// Diagnosis index benchmarks: the start-up scan of a directory of 10,000 log
// files, and the detail answer for a 50 MB log against `jq -cS .` on the same
// file (jq parses, sorts keys and re-encodes every line, as the detail does).
//
//   diagnosis_bench [--benchmark_filter=...]
//
// Files are written to a fresh temporary directory (page cache warm).

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/diagnosis/index.h"
#include "pkg/json/record.h"

// Generates synthetic JSON-lines logs once per process and times three jobs on them: indexing many
// small files, answering the detail of one large file, and running the external jq program over
// that large file. The first benchmark to call Files() pays for building both directories, before
// its timed loop, and later ones reuse them. The detail and jq benchmarks both report throughput
// over the size of the input file, so their byte rates compare directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace morla;

constexpr int kScanFiles = 10000;
// 50 << 20 is 52,428,800 bytes. It is a lower bound: the fixture stops after the first line that
// reaches it, so the file can run over by part of a line.
constexpr std::size_t kDetailBytes = 50u << 20;

// Source of all randomness in the generated logs. Every draw advances the one engine, so adding,
// removing or moving a draw changes the data generated after it.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  double Real() { return std::uniform_real_distribution<double>(0, 1000)(gen_); }
  bool Chance(int percent) { return Int(0, 99) < percent; }

  // Prose in English and Chinese with the escapes real logs carry.
  std::string Text(int min_len, int max_len) {
    // The words go into JSON strings without further escaping, so each entry must already be valid
    // there. The doubled backslashes leave a backslash and an n in the text; a real line break
    // would split the one-line record.
    static const char* words[] = {"the",
                                  "service",
                                  "latency",
                                  "returned",
                                  "timeout",
                                  "\u8bca\u65ad",
                                  "\u5de5\u4f5c\u6d41",
                                  "process",
                                  "\\n",
                                  "\\\"quoted\\\"",
                                  "mysql",
                                  "connection",
                                  "p99",
                                  "\u8282\u70b9",
                                  "<tag>",
                                  "&amp;",
                                  "\\t",
                                  "error",
                                  "retrying",
                                  "\u2014",
                                  "host-17",
                                  "ok"};
    int len = Int(min_len, max_len);
    std::string s;
    // Length counts bytes, and only whole words are added, so no escape or UTF-8 sequence is cut.
    // The result can pass len by up to 10 bytes: at len - 1, a space and the 10-byte "connection"
    // still go in.
    while (static_cast<int>(s.size()) < len) {
      if (!s.empty()) s.push_back(' ');
      s += words[Int(0, std::size(words) - 1)];
    }
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

// n makes the workflow id unique: 0 gives wf-100000 and 9999 gives wf-109999. The minute, 10 + n %
// 50, stays within 10 to 59 and so needs no zero padding.
std::string Header(Rng& rng, int n) {
  return R"({"runtime":"2025-03-14 09:)" + std::to_string(10 + n % 50) +
         R"(:53","additional_info":{"user_query":")" + rng.Text(20, 120) +
         R"(","workflow_id":"wf-)" + std::to_string(100000 + n) +
         R"(","tenant":"ops","app_mode":"workflow"},"version":"1.4.2"})";
}

// One log record of a workflow run: node events with inputs, outputs, usage
// figures and metadata, keys in no particular order.
std::string Record(Rng& rng, int seq) {
  std::string r = R"({"seq":)" + std::to_string(seq) + R"(,"ts":"2025-03-14T09:26:)" +
                  std::to_string(10 + seq % 50) + "." +
                  std::to_string(100000 + rng.Int(0, 899999)) + R"(+08:00","event":")" +
                  (rng.Chance(50) ? "node_finished" : "node_started") +
                  R"(","node":{"type":"llm","id":"node-)" + std::to_string(rng.Int(1, 40)) +
                  R"(","title":")" + rng.Text(5, 30) + R"("},"status":"succeeded","error":null)";
  int size_class = rng.Int(0, 99);
  // 60% of the texts are short, 35% medium and 5% long. By average length the long ones (0.05 *
  // 23,000 = 1,150 bytes per record) weigh about as much as the medium ones (0.35 * 3,300 =
  // 1,155), so changing the 5% share shifts the file's make-up noticeably.
  int text_len = size_class < 60   ? rng.Int(50, 600)
                 : size_class < 95 ? rng.Int(600, 6000)
                                   : rng.Int(6000, 40000);
  r += R"(,"inputs":{"query":")" + rng.Text(10, 200) + R"(","context":[)";
  for (int i = 0, n = rng.Int(0, 4); i < n; ++i) {
    if (i) r += ",";
    r += R"({"score":)" + std::to_string(rng.Real() / 1000) + R"(,"doc_id":)" +
         std::to_string(rng.Int(1, 1 << 30)) + R"(,"snippet":")" + rng.Text(20, 200) + "\"}";
  }
  r += R"(]},"outputs":{"text":")" + rng.Text(text_len, text_len) +
       R"(","usage":{"prompt_tokens":)" + std::to_string(rng.Int(10, 9000)) +
       R"(,"completion_tokens":)" + std::to_string(rng.Int(1, 2000)) + R"(,"total_price":)" +
       std::to_string(rng.Real() / 100000) + R"(,"currency":"USD","latency":)" +
       std::to_string(rng.Real() / 100) + R"(}},"elapsed_time":)" + std::to_string(rng.Real()) +
       R"(,"metadata":{"retry":)" + std::to_string(rng.Int(0, 3)) + R"(,"streamed":)" +
       (rng.Chance(50) ? "true" : "false") + R"(,"trace_id":"t-)" +
       std::to_string(rng.Int(0, 1 << 30)) + R"(","tags":["prod","ops",null]}})";
  return r;
}

// Owns the temporary tree: the constructor writes it and the destructor deletes it. Small and
// large files sit in separate directories so that each service indexes only the set its benchmark
// measures.
struct Fixture {
  std::string root;
  std::string scan_dir;
  std::string detail_dir;
  std::string detail_file;
  std::size_t detail_size = 0;
  std::size_t detail_lines = 0;

  Fixture() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "morla-diag-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    scan_dir = root + "/scan";
    detail_dir = root + "/detail";
    fs::create_directories(scan_dir);
    fs::create_directories(detail_dir);
    Rng rng(42);
    for (int i = 0; i < kScanFiles; ++i) {
      std::ofstream f(scan_dir + "/run-" + std::to_string(100000 + i) + ".jsonl");
      f << Header(rng, i) << "\n";
      for (int k = 0, n = rng.Int(1, 4); k < n; ++k) f << Record(rng, k) << "\n";
    }
    detail_file = detail_dir + "/big.jsonl";
    // This stream is local to the constructor, so it is flushed and closed before any benchmark
    // opens the file.
    std::ofstream f(detail_file);
    // Number 0 gives this file the id wf-100000, which BM_DetailAnswer asks for; the two must
    // change together.
    std::string header = Header(rng, 0);
    f << header << "\n";
    detail_size = header.size() + 1;
    detail_lines = 1;
    for (int seq = 0; detail_size < kDetailBytes; ++seq) {
      std::string line = Record(rng, seq);
      f << line << "\n";
      detail_size += line.size() + 1;
      ++detail_lines;
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The function-local static is built on the first call and destroyed at normal process exit, which
// is when the temporary files go away.
Fixture& Files() {
  static Fixture fixture;
  return fixture;
}

void BM_StartupScan(benchmark::State& state) {
  Fixture& files = Files();
  diagnosis::Service service({.dir = files.scan_dir});
  for (auto _ : state) {
    state.PauseTiming();
    // Without the Clear, later iterations would scan into an already filled index instead of
    // repeating a start-up. It runs with the clock paused so that only the scan is measured.
    service.Index().Clear();
    state.ResumeTiming();
    Error err = service.Scan();
    if (err) state.SkipWithError(err.Text().c_str());
  }
  // Looks at the index left by the last scan, which must hold one entry per generated file.
  if (service.Index().Size() != kScanFiles) state.SkipWithError("files missing");
  // kIsRate divides the total by the elapsed time: 4 iterations count as 40,000 files over the
  // time they took.
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kScanFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartupScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole detail answer body: read, parse and re-encode every line, then
// join the records into the answer array.
void BM_DetailAnswer(benchmark::State& state) {
  Fixture& files = Files();
  diagnosis::Service service({.dir = files.detail_dir});
  if (Error err = service.Scan()) state.SkipWithError(err.Text().c_str());
  std::size_t records = 0;
  for (auto _ : state) {
    auto detail = service.Detail("wf-100000");
    if (detail.err || !detail.value) {
      state.SkipWithError("detail failed");
      break;
    }
    std::string body;
    // Two bytes for the brackets and one per record for a comma. Three records of 100 bytes
    // reserve 305 where 304 are needed, as the last has no comma. Reserving up front keeps
    // regrowth copies out of the timing.
    std::size_t size = 2;
    for (const auto& r : *detail.value) size += r.text.size() + 1;
    body.reserve(size);
    json::Writer w(body);
    json::WriteValue(w, detail.value);
    records = detail.value->size();
    benchmark::DoNotOptimize(body.data());
  }
  // Counts the bytes of the log read, not of the answer written, to match the jq benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(files.detail_size * state.iterations()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["file_lines"] = static_cast<double>(files.detail_lines);
}
BENCHMARK(BM_DetailAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// `jq -cS . big.jsonl > /dev/null` on the same file.
void BM_JqSortCompact(benchmark::State& state) {
  Fixture& files = Files();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection applies to the child only; this process keeps its stdout for the benchmark
    // report.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to non-const char, hence local arrays and a copy of the path instead of
    // literals.
    char jq[] = "jq";
    char flags[] = "-cS";
    char filter[] = ".";
    std::string path = files.detail_file;
    char* argv[] = {jq, flags, filter, path.data(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is only set when the spawn succeeded, so waitpid must come after the
    // rc check. Waiting also reaps the child and makes the iteration last until jq has finished.
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("jq failed (is it installed?)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(files.detail_size * state.iterations()));
}
// The work happens in a child process, whose CPU time is not charged to this one, so only
// wall-clock time is meaningful. The fixed count replaces the library's own choice of iterations.
BENCHMARK(BM_JqSortCompact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
