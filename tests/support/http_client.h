#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace morla::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;  // in the order received
  std::string body;
  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
};

// One blocking HTTP/1.1 request over a new connection ("Connection: close").
// A body is sent with Content-Length; pass a Content-Type header when it matters.
// Errors: connection refused, timeout, malformed answer.
Result<HttpResponse> HttpRequest(std::string_view method, const std::string& host, int port,
                                 std::string_view target, std::string_view body = {},
                                 const Headers& headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

inline Result<HttpResponse> HttpGet(int port, std::string_view target,
                                    const std::string& host = "127.0.0.1") {
  return HttpRequest("GET", host, port, target);
}

// Several requests over one kept-alive connection, for keep-alive and pipelining tests.
// Every operation is bounded by the timeout given to Connect.
class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  Error Connect(const std::string& host, int port,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Result<HttpResponse> Request(std::string_view method, std::string_view target,
                               std::string_view body = {}, const Headers& headers = {});
  // Sends raw bytes as they are (e.g. a malformed request) and reads one response.
  Result<HttpResponse> RawRequest(std::string_view bytes);
  // Waits up to `timeout` for the peer to close the connection (a read returns end of
  // stream); false when it stays open or sends data instead.
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace morla::test
