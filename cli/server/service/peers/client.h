#pragma once

// Client: requests to the internal endpoints of the other servers, over HTTP/1.1
// connections kept open between requests (a few idle ones per server).
//
//   peers::Client client(ex, {.secret = "..."});
//   Result<std::string> body = co_await client.Request("10.0.0.6:7072",
//       http::verb::post, "/internal/scan", json, std::chrono::seconds(65));
//
// Every request has a time limit for the whole exchange and a cap on the answer.
// Safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "pkg/errors/error.h"

namespace morla::peers {

struct ClientOptions {
  std::string secret;
  // To resolve the address and open the connection (within the request's own limit).
  std::chrono::milliseconds connect_timeout{3000};
  // The largest answer body taken.
  std::uint64_t max_answer_bytes = 1ull << 30;
  // Connections kept open per server between requests.
  std::size_t max_idle_per_peer = 8;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request to `address` ("host:port") and gives the body of a 200 answer.
  // Errors: kind unavailable when the server cannot be reached (no connection was
  // made), timeout when the whole answer did not come within `timeout`, closed when
  // the connection broke after the request was sent, protocol for any other status
  // or an answer over the cap.
  boost::asio::awaitable<Result<std::string>> Request(std::string address,
                                                      boost::beast::http::verb method,
                                                      std::string target, std::string body,
                                                      std::chrono::milliseconds timeout) const;

  // Closes the idle connections; requests made later open new ones.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morla::peers
