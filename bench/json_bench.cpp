// Encoding a realistic scan answer: 1,000 process records with their sockets,
// through the record writer and through Boost.JSON's serialize of the same data.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "pkg/json/record.h"

namespace {

using morla::json::Field;

struct Addr {
  std::string IP;
  std::uint32_t Port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("ip", &Addr::IP), Field("port", &Addr::Port)};
  }
};

struct Conn {
  std::uint32_t FD = 0, Family = 0, Type = 0;
  Addr Laddr, Raddr;
  std::string Status;
  static constexpr auto JsonFields() {
    return std::tuple{Field("fd", &Conn::FD),
                      Field("family", &Conn::Family),
                      Field("type", &Conn::Type),
                      Field("localaddr", &Conn::Laddr),
                      Field("remoteaddr", &Conn::Raddr),
                      Field("status", &Conn::Status)};
  }
};

struct Proc {
  std::int32_t PID = 0;
  std::string Name, Cmdline;
  double CPUPercent = 0;
  float MemoryPercent = 0;
  std::string Status;
  std::int64_t CreateTime = 0;
  // MakeProcs sets this for every record, and ToValue dereferences it without a check, so a record
  // left without connections must not reach ToValue.
  std::optional<std::vector<Conn>> Connections;
  static constexpr auto JsonFields() {
    return std::tuple{Field("pid", &Proc::PID),
                      Field("name", &Proc::Name),
                      Field("cmdline", &Proc::Cmdline),
                      Field("cpu_percent", &Proc::CPUPercent),
                      Field("memory_percent", &Proc::MemoryPercent),
                      Field("status", &Proc::Status),
                      Field("create_time", &Proc::CreateTime),
                      Field("connections", &Proc::Connections)};
  }
};

// Uses no randomness, so every benchmark encodes identical records: 1,000 processes with 10
// connections each, varied only through i and k.
std::vector<Proc> MakeProcs() {
  std::vector<Proc> procs;
  for (int i = 0; i < 1000; ++i) {
    Proc p;
    p.PID = 1000 + i;
    p.Name = "java-worker-" + std::to_string(i % 17);
    p.Cmdline = "/usr/lib/jvm/bin/java -Xmx2g -jar /opt/app/service-" + std::to_string(i) +
                ".jar --spring.profiles.active=prod";
    // Fractions such as 0.433 for i = 1 make the encoders format real decimals rather than short
    // whole numbers.
    p.CPUPercent = 0.1 * i + 0.333;
    p.MemoryPercent = 0.01f * static_cast<float>(i) + 0.2f;
    // i % 5 is zero for every fifth record, so 200 of the 1,000 are "running".
    p.Status = i % 5 ? "sleeping" : "running";
    p.CreateTime = 1741915613000 + i * 997;
    std::vector<Conn> conns;
    for (int k = 0; k < 10; ++k) {
      Conn c;
      c.FD = 10 + k;
      c.Family = 2;
      c.Type = 1;
      c.Laddr = {"10.0.0." + std::to_string(i % 250), static_cast<std::uint32_t>(8000 + k)};
      // k * 20 ends at 180 and i % 250 at 249, so both stay valid as the last part of an IPv4
      // address.
      c.Raddr = {"10.0.1." + std::to_string(k * 20), static_cast<std::uint32_t>(40000 + i)};
      // Zero remainders pick "LISTEN": k = 0, 3, 6 and 9, four of the ten connections.
      c.Status = k % 3 ? "ESTABLISHED" : "LISTEN";
      conns.push_back(c);
    }
    p.Connections = std::move(conns);
    procs.push_back(std::move(p));
  }
  return procs;
}

// Mirrors the JsonFields lists in the same key order, which Boost.JSON objects keep when
// serialized.
boost::json::value ToValue(const std::vector<Proc>& procs) {
  boost::json::array arr;
  for (const auto& p : procs) {
    boost::json::array conns;
    for (const auto& c : *p.Connections) {
      conns.push_back(boost::json::object{
          {"fd", c.FD},
          {"family", c.Family},
          {"type", c.Type},
          {"localaddr", boost::json::object{{"ip", c.Laddr.IP}, {"port", c.Laddr.Port}}},
          {"remoteaddr", boost::json::object{{"ip", c.Raddr.IP}, {"port", c.Raddr.Port}}},
          {"status", c.Status}});
    }
    // Boost.JSON stores floating-point numbers as double, so the float is widened: 0.2f becomes
    // about 0.20000000298 and prints with more digits than 0.2.
    arr.push_back(boost::json::object{{"pid", p.PID},
                                      {"name", p.Name},
                                      {"cmdline", p.Cmdline},
                                      {"cpu_percent", p.CPUPercent},
                                      {"memory_percent", static_cast<double>(p.MemoryPercent)},
                                      {"status", p.Status},
                                      {"create_time", p.CreateTime},
                                      {"connections", std::move(conns)}});
  }
  // The outer object matches Doc, so both sides encode the same top-level shape.
  return boost::json::object{{"processes", std::move(arr)}};
}

struct Doc {
  std::optional<std::vector<Proc>> Processes;
  static constexpr auto JsonFields() { return std::tuple{Field("processes", &Doc::Processes)}; }
};

void BM_RecordWriter(benchmark::State& state) {
  Doc doc{MakeProcs()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is created inside the loop, so its allocations and growth are part of the
    // measured time.
    std::string out = morla::json::Encode(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_RecordWriter)->Unit(benchmark::kMicrosecond);

void BM_RecordWriterReused(benchmark::State& state) {
  Doc doc{MakeProcs()};
  std::string out;
  for (auto _ : state) {
    // clear() empties the string but keeps its buffer, so after the first iteration the writer
    // appends into memory that is already large enough. The difference from BM_RecordWriter shows
    // what allocation costs.
    out.clear();
    morla::json::Writer w(out);
    morla::json::WriteValue(w, doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_RecordWriterReused)->Unit(benchmark::kMicrosecond);

void BM_BoostSerialize(benchmark::State& state) {
  // The tree is built before the loop, so only serializing is timed, not the conversion from
  // records.
  boost::json::value v = ToValue(MakeProcs());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
