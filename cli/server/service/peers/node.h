#pragma once

// Node: this server as one member of several that share a database and act as one.
//
//   auto node = peers::Node::Create(ex, db, agents, options);
//   if (Error err = node->Start()) ...        // table, listener, lease renewal
//   agents.SetElsewhere(node, node);          // routing and arrivals/departures
//   ...
//   co_await node->StopServing();             // before the agent link stops
//   co_await node->Stop();                    // rows of this server deleted
//
// It keeps this server's rows of the directory (claims as agents register, a
// release when the last agent of a host leaves, one renewal statement per renew
// interval for all of them, a sweep of long-expired rows), serves the internal
// endpoint, and answers for the hosts held elsewhere by asking their servers,
// one request per server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "cli/server/http/limits.h"
#include "cli/server/service/agents/elsewhere.h"
#include "cli/server/service/agents/registry.h"
#include "cli/server/service/peers/client.h"
#include "cli/server/service/peers/directory.h"
#include "cli/server/service/peers/endpoint.h"
#include "pkg/db/database.h"

namespace morla::peers {

// What a forwarded scan may take beyond the agent's own call limit: the way to the
// other server and back.
inline constexpr std::chrono::seconds kForwardMargin{2};
// The limit of a request for another server's list of agents.
inline constexpr std::chrono::seconds kListTimeout{10};

struct NodeOptions {
  std::string instance_id;  // empty: a random one
  std::string advertise;    // host:port of the internal endpoint, as the others reach it
  std::string listen_host;  // "" for every address
  std::int64_t listen_port = 0;
  std::string secret;
  std::chrono::seconds lease{15};
  std::chrono::seconds renew{5};
  // The agent link's call limit (0: none); a forwarded scan gets it plus kForwardMargin.
  std::chrono::milliseconds call_timeout{60'000};
  http::Limits limits;  // of the internal endpoint's connections
};

// A random instance id: 16 hexadecimal digits.
std::string NewInstanceId();

class Node : public agents::Elsewhere,
             public agents::Observer,
             public std::enable_shared_from_this<Node> {
 public:
  static std::shared_ptr<Node> Create(boost::asio::any_io_executor executor, db::Database& database,
                                      const agents::Registry& agents, NodeOptions options);

  // Creates the directory table, deletes the rows a previous run under this id
  // left, opens the internal endpoint and starts the renewal. Blocking: call it
  // outside the io_context's threads.
  Error Start();
  // Closes the internal endpoint (requests in progress get `deadline`).
  boost::asio::awaitable<void> StopServing(std::chrono::steady_clock::duration deadline);
  // Ends the renewal and the pending writes and deletes this server's rows.
  boost::asio::awaitable<void> Stop();

  const std::string& InstanceId() const { return options_.instance_id; }
  const Directory& Dir() const { return directory_; }
  std::optional<boost::asio::ip::tcp::endpoint> EndpointAddress() const;

  boost::asio::awaitable<std::vector<Result<protocol::ScanResponse>>> ScanHosts(
      std::vector<std::string> hosts, protocol::ScanRule rule) const override;
  boost::asio::awaitable<std::optional<std::vector<std::string>>> AllConnectedHosts()
      const override;

  void Registered(const std::string& key) override;
  void Left(const std::string& key) override;

  // Internal state shared with the background tasks.
  struct Writes {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t> local;  // connections per host here
    std::unordered_map<std::string, bool> pending;       // host -> claim (true) or release
    bool flushing = false;
    bool stopping = false;
  };

 private:
  Node(boost::asio::any_io_executor executor, db::Database& database,
       const agents::Registry& agents, NodeOptions options);
  void Note(const std::string& key, bool joined);

  friend boost::asio::awaitable<void> FlushLoop(std::shared_ptr<Node> self);
  friend boost::asio::awaitable<void> RenewLoop(std::shared_ptr<Node> self);
  friend boost::asio::awaitable<void> ServeEndpoint(std::shared_ptr<Node> self);

  boost::asio::any_io_executor ex_;
  NodeOptions options_;
  const agents::Registry& agents_;
  Directory directory_;
  Client client_;
  Endpoint endpoint_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the renewal's
  boost::asio::steady_timer renew_timer_;
  bool renewing_ = false;       // on strand_
  bool renew_stopped_ = false;  // on strand_
  mutable Writes writes_;
};

}  // namespace morla::peers
