#pragma once

// A fast way of decoding the answers agents send most (process.scan and
// system.os_info results, heartbeat params), beside the record-reading rules of
// pkg/json, which stay the reference.
//
// Each function decodes `text` into `out` and returns true only where the result
// is exactly what the reference decoder gives for the same bytes: the plain
// shape an agent writes, with every key spelled as its field, each at most once,
// valid UTF-8, strings without escapes of lone surrogates, and numbers that fit
// their fields. For anything else (a key matched only ignoring case, a repeated
// or unknown key, text to repair, a number out of range, a value of another kind,
// an answer larger than kFastDecodeMaxBytes, JSON that does not parse) it returns
// false and leaves `out` as it was: the caller then hands the same text to the
// reference decoder, which also gives the error text.
//
// rpc::DecodeAnswer and rpc::DecodeParams find these through the record's
// namespace; including scan.h or system.h declares them.

#include <cstddef>
#include <string_view>

namespace morla::protocol {

struct ScanResponse;
struct OSInfoResponse;
struct HeartbeatRequest;

// Larger answers go to the reference decoder: the scanner's index needs about
// five times the text, the streaming decoder far less.
inline constexpr std::size_t kFastDecodeMaxBytes = std::size_t{4} << 20;

// A call's result: the first JSON value of `text`, what follows it ignored (as
// json::DecodeFirstStreaming with json::AppendRepairedUtf8).
bool TryFastDecodeAnswer(std::string_view text, ScanResponse& out);
bool TryFastDecodeAnswer(std::string_view text, OSInfoResponse& out);

// A request's params: the whole text is one JSON value (as json::Decode).
bool TryFastDecodeParams(std::string_view text, HeartbeatRequest& out);

}  // namespace morla::protocol
