/*
 * A blocking HTTP/1.1 client on Boost.Beast. Connect opens the stream; Request or RawRequest then
 * writes and hands over to ReadResponse. Each read or write sets a deadline, starts one
 * asynchronous operation, drives it to its end with Run and checks the error code its handler
 * stored. Bytes read past a response stay in the shared buffer for the next read, which makes
 * pipelined answers usable. HttpRequest wraps all this for a single exchange.
 */
#include "tests/support/http_client.h"

#include <strings.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace morla::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // strncasecmp looks at k.size() characters only, so without the length check a header
    // "Content" would match the name "Content-Type".
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// The blocking calls run asynchronous operations on a private io_context, so that the
// stream's deadline bounds every one of them.
struct HttpConnection::Impl {
  asio::io_context ioc;
  // Empty before Connect and after Close, which is how the methods tell that there is no
  // connection. Declared after ioc so that it is destroyed first.
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout{30000};

  void Run() {
    // A finished run leaves the context stopped; without restart the next run would return at once
    // and its handler would not be called.
    ioc.restart();
    ioc.run();
  }

  Result<HttpResponse> ReadResponse() {
    http::response_parser<http::string_body> parser;
    // These caps replace Beast's smaller defaults: 256 MiB of body and 1 MiB of header. A response
    // beyond either comes back as a read error.
    parser.body_limit(256 * 1024 * 1024);
    parser.header_limit(1024 * 1024);
    beast::error_code ec;
    stream->expires_after(timeout);
    http::async_read(*stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
    Run();
    if (ec) return {{}, Error("read response: " + ec.message())};
    HttpResponse r;
    auto& msg = parser.get();
    r.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(msg.body());
    return {std::move(r), {}};
  }

  Error Write(std::string_view bytes) {
    beast::error_code ec;
    stream->expires_after(timeout);
    asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()),
                      [&ec](beast::error_code e, std::size_t) { ec = e; });
    Run();
    if (ec) return Error("write request: " + ec.message());
    return {};
  }
};

HttpConnection::HttpConnection() : impl_(new Impl) {}
HttpConnection::~HttpConnection() { delete impl_; }

Error HttpConnection::Connect(const std::string& host, int port,
                              std::chrono::milliseconds timeout) {
  impl_->host = host;
  impl_->port = port;
  impl_->timeout = timeout;
  // Bytes left from an earlier connection would otherwise be parsed as the start of the next
  // response.
  impl_->buffer.clear();
  impl_->stream.emplace(impl_->ioc);
  tcp::resolver resolver(impl_->ioc);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Error("resolve " + host + ": " + ec.message());
  impl_->stream->expires_after(timeout);
  impl_->stream->async_connect(endpoints,
                               [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
  impl_->Run();
  if (ec) return Error("connect " + host + ":" + std::to_string(port) + ": " + ec.message());
  return {};
}

Result<HttpResponse> HttpConnection::Request(std::string_view method, std::string_view target,
                                             std::string_view body, const Headers& headers) {
  if (!impl_->stream) return {{}, Error("not connected")};
  http::request<http::string_body> req;
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    // Beast throws if given verb::unknown, so a method it does not know is sent as text.
    req.method_string(method);
  } else {
    req.method(verb);
  }
  req.target(target);
  req.version(11);
  req.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::string(body);
  // A POST with an empty body thus goes out with Content-Length: 0, while a GET without one gets
  // no length.
  if (!body.empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch) {
    req.prepare_payload();
  }
  beast::error_code ec;
  impl_->stream->expires_after(impl_->timeout);
  http::async_write(*impl_->stream, req, [&ec](beast::error_code e, std::size_t) { ec = e; });
  impl_->Run();
  if (ec) return {{}, Error("write request: " + ec.message())};
  return impl_->ReadResponse();
}

Result<HttpResponse> HttpConnection::RawRequest(std::string_view bytes) {
  if (!impl_->stream) return {{}, Error("not connected")};
  if (Error err = impl_->Write(bytes)) return {{}, err};
  return impl_->ReadResponse();
}

bool HttpConnection::PeerClosed(std::chrono::milliseconds timeout) {
  if (!impl_->stream) return true;
  if (impl_->buffer.size() > 0) return false;
  char byte;
  beast::error_code ec;
  std::size_t n = 0;
  impl_->stream->expires_after(timeout);
  impl_->stream->async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t k) {
    ec = e;
    n = k;
  });
  impl_->Run();
  // The probe took this byte off the stream, so it goes back into the buffer for the next response
  // to be read whole.
  if (n > 0)
    impl_->buffer.commit(asio::buffer_copy(impl_->buffer.prepare(1), asio::buffer(&byte, 1)));
  // An expired deadline is neither of these errors, so a silent peer gives false.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void HttpConnection::Close() {
  if (!impl_->stream) return;
  beast::error_code ec;
  // The error code overload keeps a shutdown on an already broken connection from throwing.
  impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream->close();
  impl_->stream.reset();
}

Result<HttpResponse> HttpRequest(std::string_view method, const std::string& host, int port,
                                 std::string_view target, std::string_view body,
                                 const Headers& headers, std::chrono::milliseconds timeout) {
  HttpConnection conn;
  if (Error err = conn.Connect(host, port, timeout)) return {{}, err};
  Headers all = headers;
  all.emplace_back("Connection", "close");
  return conn.Request(method, target, body, all);
}

}  // namespace morla::test
