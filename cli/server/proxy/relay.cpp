#include "cli/server/proxy/relay.h"
#include "cli/server/proxy/tls_client.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "cli/server/proxy/gzip.h"
#include "cli/server/proxy/length_relay.h"

namespace morla::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBufferSize = 32 * 1024;
// Why an answer was left incomplete when the client stopped taking it.
constexpr std::string_view kClientLost = "write answer body: client connection lost";
constexpr std::string_view kClientTooSlow = "write answer body: i/o timeout";

// ---- client framings of a parsed body

// Each piece as a chunk; the last chunk carries the agent's trailers.
struct ChunkedFraming {
  std::string size_line;
  asio::const_buffer Before(std::size_t n) {
    size_line = ChunkSize(n);
    return asio::buffer(size_line);
  }
  static asio::const_buffer After() { return asio::buffer("\r\n", 2); }
  static std::string Tail(const bhttp::fields& f, const FieldCounts& head_fields) {
    return "0\r\n" + TrailerLines(f, head_fields) + "\r\n";
  }
};

// The pieces as they are; the close of the connection ends the body.
struct UntilCloseFraming {
  static asio::const_buffer Before(std::size_t) { return {}; }
  static asio::const_buffer After() { return {}; }
  static std::string Tail(const bhttp::fields&, const FieldCounts&) { return {}; }
};

// ---- what becomes of the agent's bytes

// Passed as read.
struct Unchanged {
  const char* data = nullptr;
  std::size_t size = 0;
  void Feed(const char* d, std::size_t n) {
    data = d;
    size = n;
  }
  // The next piece to send; an empty one when the bytes fed are used up.
  Result<std::pair<const char*, std::size_t>> Next() {
    return {{data, std::exchange(size, 0)}, Error()};
  }
  static Error Finish() { return Error(); }
};

// A gzip body decoded piece by piece.
struct Gunzip {
  GzipDecoder decoder;
  std::vector<char> plain = std::vector<char>(kCopyBufferSize);
  bool fed = false;
  void Feed(const char* d, std::size_t n) {
    fed = n > 0;
    if (fed) decoder.Feed(d, n);
  }
  Result<std::pair<const char*, std::size_t>> Next() {
    if (!fed) return {{nullptr, 0}, Error()};
    auto r = decoder.Read(plain.data(), plain.size());
    if (r.err) return {{}, Error("decode answer body: " + r.err.Text())};
    if (r.value == 0) fed = false;
    return {{plain.data(), r.value}, Error()};
  }
  Error Finish() const {
    if (Error err = decoder.Finish()) return Error("decode answer body: " + err.Text());
    return Error();
  }
};

template <class Stream>
asio::awaitable<bool> WriteAll(TimedStream<Stream>& client, std::string data) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(data), kTuple);
  co_return !ec;
}

// A body of known length passes unchanged, without the parser, through the
// kernel when it is large.
template <class Stream>
asio::awaitable<RelayEnd> RelayLength(RelayIo<Stream>& io, std::uint64_t length, RelayPlan& plan) {
  RelayResult relayed =
      co_await RelayBody(io.agent, io.agent_buffer, io.client, std::move(plan.head), length,
                         plan.flush_each, io.on_read_done);
  RelayEnd end;
  if (relayed.client_failed) {
    end.client_failed = true;
    end.abort_error = relayed.client_timed_out ? kClientTooSlow : kClientLost;
  } else if (!relayed.read_error.empty()) {
    end.abort_error =
        io.client_gone() ? std::string(kClientLost) : "read answer body: " + relayed.read_error;
  }
  co_return end;
}

// A body read by the parser (any framing of the agent's), written with the
// client's framing as the pieces come.
template <class Framer, class Filter, class Stream>
asio::awaitable<RelayEnd> RelayParsed(RelayIo<Stream>& io, ProxyResponseParser& parser,
                                      RelayPlan& plan) {
  RelayEnd end;
  Framer framer;
  Filter filter;
  std::string pending_head = std::move(plan.head);
  if (plan.flush_each) {
    const bool written = co_await WriteAll(io.client, std::move(pending_head));
    if (!written) {
      end.client_failed = true;
      end.abort_error = kClientLost;
      co_return end;
    }
    pending_head.clear();
  }
  auto& res = parser.get();
  std::vector<char> buf(kCopyBufferSize);
  // Beast reads at most the free capacity of this buffer per read (a few KB once it
  // has grown to fit the head): room for a whole copy buffer per read, so that a large
  // body moves in full pieces rather than thousands of small ones. A reservation past
  // the cap would raise it.
  io.agent_buffer.reserve(
      std::min(io.agent_buffer.size() + kCopyBufferSize, io.agent_buffer.max_size()));
  std::string abort_error;
  while (!parser.is_done()) {
    res.body().data = buf.data();
    res.body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(io.agent, io.agent_buffer, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (!ec && parser.is_done()) io.on_read_done();
    filter.Feed(buf.data(), buf.size() - res.body().size);
    for (;;) {
      auto piece = filter.Next();
      if (piece.err) {
        abort_error = piece.err.Text();
        break;
      }
      auto [data, size] = piece.value;
      if (size == 0) break;
      // The piece with its framing, and the head while it is still held.
      std::array<asio::const_buffer, 4> parts = {asio::buffer(pending_head), framer.Before(size),
                                                 asio::buffer(data, size), framer.After()};
      auto [wec, wn] = co_await asio::async_write(io.client, parts, kTuple);
      if (wec) {
        end.client_failed = true;
        end.abort_error = wec == asio::error::timed_out ? std::string(kClientTooSlow)
                                                        : "write answer body: " + wec.message();
        co_return end;
      }
      pending_head.clear();
    }
    if (!abort_error.empty()) break;
    if (ec) {
      if (io.client_gone()) {
        end.abort_error = kClientLost;
        co_return end;
      }
      abort_error = "read answer body: " +
                    (ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message());
      break;
    }
  }
  if (abort_error.empty()) {
    if (Error err = filter.Finish()) abort_error = err.Text();
  }
  if (!abort_error.empty()) {
    // The answer cannot be completed: send what is held and close, so the
    // client sees it end early.
    if (!pending_head.empty()) {
      const bool written = co_await WriteAll(io.client, std::move(pending_head));
      if (!written) end.client_failed = true;
    }
    end.abort_error = std::move(abort_error);
    co_return end;
  }
  std::string tail = std::move(pending_head) + framer.Tail(res, plan.head_fields);
  if (!tail.empty()) {
    const bool written = co_await WriteAll(io.client, std::move(tail));
    if (!written) {
      end.client_failed = true;
      end.abort_error = kClientLost;
    }
  }
  co_return end;
}

}  // namespace

template <class Stream>
asio::awaitable<RelayEnd> RelayAnswer(RelayIo<Stream> io, ProxyResponseParser& parser,
                                      RelayPlan plan) {
  switch (plan.framing) {
    case Framing::kLength:
      co_return co_await RelayLength(io, *parser.content_length(), plan);
    case Framing::kChunked:
      if (plan.gunzip) co_return co_await RelayParsed<ChunkedFraming, Gunzip>(io, parser, plan);
      co_return co_await RelayParsed<ChunkedFraming, Unchanged>(io, parser, plan);
    case Framing::kUntilClose:
      if (plan.gunzip) co_return co_await RelayParsed<UntilCloseFraming, Gunzip>(io, parser, plan);
      co_return co_await RelayParsed<UntilCloseFraming, Unchanged>(io, parser, plan);
    case Framing::kNone:
      break;
  }
  RelayEnd end;
  const bool written = co_await WriteAll(io.client, std::move(plan.head));
  if (!written) end.client_failed = true;
  co_return end;
}

template asio::awaitable<RelayEnd> RelayAnswer(RelayIo<tcp::socket>, ProxyResponseParser&,
                                               RelayPlan);
template asio::awaitable<RelayEnd> RelayAnswer(RelayIo<TlsClientStream>, ProxyResponseParser&,
                                               RelayPlan);

}  // namespace morla::proxy
