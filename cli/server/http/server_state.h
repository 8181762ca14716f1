#pragma once

// The running server as its sessions see it. Only the HTTP layer includes this.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"
#include "pkg/errors/error.h"

namespace morla::http {

// Limits of one request.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;

// A connection's entry in the server's registry. The session moves between
// idle (waiting for the first byte of a request) and active; shutdown closes a
// connection only while it is idle, by moving it to closing.
struct SessionSlot {
  enum : int { kActive = 0, kIdle = 1, kClosing = 2 };
  std::atomic<int> state{kActive};
  int fd = -1;
  SessionSlot* prev = nullptr;
  SessionSlot* next = nullptr;
  bool registered = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::any_io_executor ex, webpage::FS web);

  Router& Routes() { return router_; }
  const Router& Routes() const { return router_; }
  const webpage::FS& Web() const { return web_; }
  bool Colors() const { return colors_; }
  bool Stopping() const { return stopping_.load(); }

  // Opens the listener and accepts until Shutdown; the error of a failed listen.
  // Runs on AcceptStrand().
  boost::asio::awaitable<Error> ListenAndServe(std::string host, std::int64_t port);
  boost::asio::awaitable<Error> Shutdown(std::chrono::steady_clock::time_point deadline);
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const;
  const boost::asio::strand<boost::asio::any_io_executor>& AcceptStrand() const {
    return accept_strand_;
  }

  // Called by sessions. Register before the first read; Unregister before the
  // socket is closed (the registry may shut the descriptor down until then), or
  // earlier when the connection is taken over by another protocol. Unregistering
  // twice is harmless.
  void Register(SessionSlot* slot);
  void Unregister(SessionSlot* slot);
  // Marks the session idle; false when the server is stopping (close instead).
  bool EnterIdle(SessionSlot* slot);
  // Marks it active again; false when shutdown closed it meanwhile.
  static bool LeaveIdle(SessionSlot* slot);

 private:
  boost::asio::awaitable<Error> AcceptLoop();
  void CloseIdle();

  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  webpage::FS web_;
  Router router_;
  bool colors_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  SessionSlot* sessions_ = nullptr;
  std::size_t session_count_ = 0;
  std::optional<boost::asio::ip::tcp::endpoint> local_;
};

// One connection: reads requests in order, runs the chain, writes the answers.
boost::asio::awaitable<void> RunSession(std::shared_ptr<Server> srv,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace morla::http
