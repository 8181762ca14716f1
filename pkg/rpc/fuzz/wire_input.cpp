#include "pkg/rpc/fuzz/wire_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "pkg/json/record.h"
#include "pkg/json/record_stream.h"
#include "pkg/json/text_repair.h"
#include "pkg/json/tree.h"
#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/encode.h"
#include "pkg/rpc/frame.h"

namespace morla::rpc::fuzz {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A record that decodes must encode, and its encoding must decode back to the
// same record.
template <class T>
void RoundTrip(const T& value) {
  Error err;
  std::string text = json::Encode(value, &err);
  Check(!err, "a decoded record encodes");
  T again{};
  Check(!json::Decode(text, again), "an encoded record decodes");
  Check(again == value, "a record survives encode and decode");
}

template <class T>
void TryRecord(std::string_view text) {
  T value{};
  if (!json::Decode(text, value)) RoundTrip(value);
}

void CheckBody(std::string_view body) {
  Message msg = ParseBody(body);
  if (auto* req = std::get_if<RpcRequest>(&msg)) {
    if (req->params) {
      Check(!json::Parse(*req->params).err, "re-encoded params are JSON");
      TryRecord<protocol::ScanRequest>(*req->params);
      TryRecord<protocol::HeartbeatRequest>(*req->params);
    }
    if (req->meta) Check(!json::Parse(*req->meta).err, "re-encoded meta is JSON");
    for (const auto& [name, value] : req->other) {
      Check(!json::Parse(value).err, "other members are JSON");
    }
    // The answers to it are well formed.
    std::string ok = EncodeSuccess(req->id, req->params.value_or(""));
    Check(!json::Parse(ok).err, "a success response is JSON");
    // Responses carry unsigned or string ids only: a negative request id
    // echoed back is valid JSON but no response this side would accept.
    if (req->id.IsString() || req->id.Num() >= 0) {
      Message back = ParseBody(ok);
      Check(std::holds_alternative<RpcResponse>(back), "a success response reads back");
      std::string bad = EncodeErrorResponse(req->id, RpcError{-32601, req->method, std::nullopt});
      Check(std::holds_alternative<RpcResponse>(ParseBody(bad)), "an error response reads back");
    }
    std::string call = EncodeCall(7, req->method, req->params);
    auto again = ParseBody(call);
    Check(std::holds_alternative<RpcRequest>(again), "a call reads back");
    Check(std::get<RpcRequest>(again).method == req->method, "a call keeps its method");
  } else if (auto* resp = std::get_if<RpcResponse>(&msg)) {
    // The result's tree, as the connection reads it: from its text, or the tree
    // a result under an escaped key was read into.
    std::optional<boost::json::value> result;
    if (resp->result_text) {
      Check(!resp->result.has_value(), "a result is kept one way");
      auto tree = ParseResultText(resp->result_text->text);
      Check(!tree.err, "a result text parses");
      result = std::move(tree.value);
    } else if (resp->result) {
      result = *resp->result;
    }
    if (result) {
      // The same result taken from a tree of the whole body (its last "result"
      // member): the place found for the text is the value's own.
      std::optional<std::string> fixed = json::ReplaceLoneSurrogates(body);
      json::TreeParse whole = json::ParseTree(fixed ? std::string_view(*fixed) : body,
                                              &json::AppendRepairedUtf8, kMaxJsonDepth);
      if (whole.fault.empty() && !whole.ec) {
        const boost::json::object* top = whole.value.if_object();
        Check(top != nullptr && top->contains("result"), "the body's tree has the result");
        Check(json::Encode(top->at("result")) == json::Encode(*result),
              "the result is the body's own");
      }

      protocol::ScanResponse scan;
      const bool scan_ok = !json::DecodeValue(*result, scan);
      if (scan_ok) RoundTrip(scan);
      protocol::OSInfoResponse info;
      if (!json::DecodeValue(*result, info)) RoundTrip(info);

      // Decoding the text straight into the records succeeds or fails as
      // decoding its tree does, with the same values.
      if (resp->result_text) {
        protocol::ScanResponse streamed;
        Error err = json::DecodeFirstStreaming(resp->result_text->text, streamed,
                                               &json::AppendRepairedUtf8, kMaxJsonDepth);
        if (scan_ok && !err) {
          Check(json::Encode(streamed) == json::Encode(scan), "streamed records equal");
        }
      }
    }
    if (resp->error) {
      if (resp->error->data) Check(!json::Parse(*resp->error->data).err, "error data is JSON");
    }
  }
}

}  // namespace

void RunWireInput(std::string_view input) {
  if (input.empty()) return;
  const auto control = static_cast<unsigned char>(input[0]);
  std::size_t chunk = control % 17 + 1;
  input.remove_prefix(1);
  FrameReader reader;
  // Some inputs run under a small frame limit, and some hand each body over as the
  // connection does.
  const std::uint64_t max_length = (control & 0x40) ? 512 : 0;
  const bool take = (control & 0x80) != 0;
  reader.SetMaxLength(max_length);
  std::size_t frames = 0;
  while (!input.empty()) {
    std::string_view piece = input.substr(0, std::min(chunk, input.size()));
    std::size_t used = 0;
    FrameReader::Status s = reader.Feed(piece, &used);
    Check(used <= piece.size(), "Feed uses at most what it was given");
    input.remove_prefix(used);
    if (s == FrameReader::Status::kBadFrame) {
      Check(!reader.ErrorText().empty(), "a bad frame has a reason");
      return;
    }
    if (s == FrameReader::Status::kFrame) {
      Check(!reader.Body().empty(), "a frame has a body");
      Check(max_length == 0 || reader.Body().size() <= max_length, "a frame keeps to the limit");
      if (take) {
        FrameBody body = reader.TakeBody();
        Check(reader.Body().empty(), "a body handed over leaves the reader");
        CheckBody(body.View());
      } else {
        CheckBody(reader.Body());
      }
      if (++frames > 64) return;
    } else {
      Check(used == piece.size(), "Feed takes every byte while it needs more");
    }
  }
}

}  // namespace morla::rpc::fuzz
