#include "pkg/protocol/fuzz/decode_diff.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/protocol/fast_decode.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/decode.h"

namespace morla::protocol::fuzz {
namespace {

std::atomic<unsigned long> taken{0};

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fast decode differs (%s) on %zu bytes: %.*s\n", what, text.size(),
               static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

// Equal records, to the bit: the encoding tells a negative zero apart.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b && json::Encode(a) == json::Encode(b);
}

// Records the reference and the fast path start from, not all zero: fields the
// text leaves out keep these values both ways.
ScanResponse StartScan() {
  ScanResponse r;
  ProcessInfo p;
  p.PID = 7;
  p.Name = "before";
  p.Connections.emplace();
  r.Processes.emplace().push_back(p);
  return r;
}
OSInfoResponse StartOSInfo() { return {"host-before", "os-before", "arch-before", 3}; }
HeartbeatRequest StartHeartbeat() { return {11, "client-before", 5}; }

// The way rpc::DecodeAnswer reads a result without the fast path.
template <class T>
Error ReferenceAnswer(std::string_view text, T& out) {
  return json::DecodeFirstStreaming(text, out, &json::AppendRepairedUtf8, rpc::kMaxJsonDepth);
}

template <class T, class Reference, class Fast>
void Compare(std::string_view text, const T& start, Reference reference, Fast fast,
             const char* what) {
  T ref = start;
  Error err;
  try {
    err = reference(text, ref);
  } catch (const std::exception&) {
    err = Error("threw");
  }
  T got = start;
  if (fast(text, got)) {
    taken.fetch_add(1, std::memory_order_relaxed);
    if (err) Fail(what, text);  // the reference refuses what the fast path took
    if (!Same(ref, got)) Fail(what, text);
  } else if (!Same(got, start)) {
    Fail(what, text);  // gave up but left its record changed
  }
}

}  // namespace

void RunDecodeDiff(std::string_view text) {
  Compare(
      text, StartScan(), [](std::string_view t, ScanResponse& r) { return ReferenceAnswer(t, r); },
      [](std::string_view t, ScanResponse& r) { return TryFastDecodeAnswer(t, r); }, "scan result");
  Compare(
      text, StartOSInfo(),
      [](std::string_view t, OSInfoResponse& r) { return ReferenceAnswer(t, r); },
      [](std::string_view t, OSInfoResponse& r) { return TryFastDecodeAnswer(t, r); },
      "os_info result");
  Compare(
      text, StartHeartbeat(),
      [](std::string_view t, HeartbeatRequest& r) { return json::Decode(t, r); },
      [](std::string_view t, HeartbeatRequest& r) { return TryFastDecodeParams(t, r); },
      "heartbeat params");
}

unsigned long FastDecodesTaken() { return taken.load(std::memory_order_relaxed); }

}  // namespace morla::protocol::fuzz
