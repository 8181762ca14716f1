#include "cli/server/service/agents/registry.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/errors/system_text.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/value.h"
#include "pkg/protocol/methods.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/address.h"

namespace morla::agents {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// TCP keep-alive of agent sockets: first probe after 15 s of silence, then one
// every 15 s, given up after 9 unanswered probes.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Pauses of the accept loop while the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// How often the accept loop looks again while the TLS handshakes in progress are at
// their bound.
constexpr std::chrono::milliseconds kHandshakeWait{5};

// Connections refused for their address are reported at most this often per
// address; the report counts the ones refused in between.
constexpr std::chrono::seconds kRefusalReportInterval{1};

void ConfigureAgentSocket(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = sock.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
}

// Accept failures that retrying at once cannot cure: the process or the system
// is out of descriptors, buffers or memory.
bool ResourceExhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Orders agent keys by address: IPv4 before IPv6, then by the address's
// bytes, then by port; keys that are no address come last, as text.
bool AddressLess(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& key) {
    int family = 2;
    std::array<unsigned char, 16> bytes{};
    long port = 0;
    if (std::optional<std::string_view> host = HostOfKey(key)) {
      boost::system::error_code ec;
      asio::ip::address address = asio::ip::make_address(*host, ec);
      if (!ec) {
        family = address.is_v4() ? 0 : 1;
        bytes = address.is_v4()
                    ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                    : address.to_v6().to_bytes();
        port = std::strtol(key.c_str() + key.rfind(':') + 1, nullptr, 10);
      }
    }
    return std::tuple(family, bytes, port, key);
  };
  return parse(a) < parse(b);
}

}  // namespace

struct Registry::State {
  mutable std::shared_mutex mu;  // guards clients and closed
  std::unordered_map<std::string, std::shared_ptr<Agent>> clients;
  bool closed = false;  // stopped: no agent is registered any more
  std::shared_ptr<rpc::Router> router = std::make_shared<rpc::Router>();

  std::mutex listen_mu;  // guards acceptor and stopped
  std::shared_ptr<tcp::acceptor> acceptor;
  bool stopped = false;
  std::string listen_address;
  std::atomic<std::uint16_t> port{0};
  Limits limits;  // set before the accept loop starts, read-only afterwards
  // The other servers of a cluster; set before the listener starts, read-only afterwards.
  std::shared_ptr<const Elsewhere> elsewhere;
  std::shared_ptr<Observer> observer;
  const LinkMetrics* metrics = nullptr;  // set at construction

  // TLS: handshakes in progress, refused connections, and how each registered
  // agent proved its address (guarded by mu).
  std::atomic<std::size_t> handshaking{0};
  RefusalLog refusals;
  std::unordered_map<std::string, Trust> trusts;

  // The open connections of each source address, and the refusals not yet reported.
  struct Source {
    std::size_t open = 0;
    std::size_t unreported = 0;
    std::chrono::steady_clock::time_point reported{};
  };
  std::mutex sources_mu;  // guards sources
  std::unordered_map<std::string, Source> sources;

  // Counts a new connection from `address`; false, and the connection is to be
  // closed, when the address has as many open as it may have.
  bool Admit(const std::string& address) {
    const std::size_t max = limits.max_conns_per_address;
    std::size_t unreported = 0;
    {
      std::lock_guard lock(sources_mu);
      Source& source = sources[address];
      if (max == 0 || source.open < max) {
        ++source.open;
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (source.reported != std::chrono::steady_clock::time_point{} &&
          now - source.reported < kRefusalReportInterval) {
        ++source.unreported;
        return false;
      }
      unreported = source.unreported;
      source.unreported = 0;
      source.reported = now;
    }
    std::string message = logger::Sprintf(
        "Refused agent connection from %s: the limit of %d connections per address is reached",
        address, max);
    if (unreported > 0) {
      message += logger::Sprintf(" (%d more refused since the last report)", unreported);
    }
    logger::Warn(message);
    return false;
  }

  void Release(const std::string& address) {
    std::lock_guard lock(sources_mu);
    auto it = sources.find(address);
    if (it == sources.end()) return;
    if (--it->second.open == 0) sources.erase(it);
  }

  std::shared_ptr<Agent> Add(std::string key, std::shared_ptr<rpc::RpcConnection> conn) {
    auto c = std::make_shared<Agent>(key, std::move(conn), metrics);
    bool replaced = false;
    {
      std::unique_lock lock(mu);
      if (closed) {
        // Accepted just before the stop: turned away like the ones registered.
        lock.unlock();
        c->Conn->Close();
        return nullptr;
      }
      replaced = !clients.insert_or_assign(key, c).second;
      logger::Info(logger::Sprintf("Client connected: %s", key));
    }
    if (observer && !replaced) observer->Registered(key);
    return c;
  }

  void Remove(const std::string& key, const rpc::RpcConnection* own) {
    std::unique_lock lock(mu);
    auto it = clients.find(key);
    if (it == clients.end()) return;
    if (own && it->second->Conn.get() != own) return;
    clients.erase(it);
    trusts.erase(key);
    logger::Info(logger::Sprintf("Client disconnected: %s", key));
    lock.unlock();
    if (observer) observer->Left(key);
  }

  // Registers a connection that came through TLS with `trust`. The agents already
  // registered for its host are replaced when none of them proved more than it did
  // (they leave the registry and their connections are closed); otherwise the new
  // connection is refused, reported and closed, and the registry stays as it was.
  std::shared_ptr<Agent> AddTrusted(std::string key, std::shared_ptr<rpc::RpcConnection> conn,
                                    Trust trust) {
    const std::optional<std::string_view> host = HostOfKey(key);
    std::vector<std::shared_ptr<Agent>> replaced;
    bool outranked = false;
    {
      std::shared_lock lock(mu);
      for (const auto& [k, c] : clients) {
        if (!host || HostOfKey(k) != host) continue;
        auto t = trusts.find(k);
        const Trust held = t == trusts.end() ? Trust::kPlain : t->second;
        if (held > trust) {
          outranked = true;
        } else {
          replaced.push_back(c);
        }
      }
    }
    if (outranked) {
      refusals.Report("Refused agent connection from " + key +
                      ": the agent registered for its address has a certificate that names "
                      "the address, this one does not");
      conn->Close();
      return nullptr;
    }
    for (const std::shared_ptr<Agent>& old : replaced) {
      Remove(old->ID, old->Conn.get());
      old->Conn->Close();
    }
    {
      std::unique_lock lock(mu);
      trusts[key] = trust;
    }
    std::shared_ptr<Agent> added = Add(key, std::move(conn));
    if (!added) {
      std::unique_lock lock(mu);
      trusts.erase(key);
    }
    return added;
  }
};

namespace {

// One connection counted for its source address, given back when the connection's
// task ends, whichever way it ends; the metrics count it opened and closed.
class SourceSlot {
 public:
  SourceSlot(std::shared_ptr<Registry::State> state, std::string address)
      : state_(std::move(state)), address_(std::move(address)) {
    if (state_->metrics) state_->metrics->ConnectionOpened();
  }
  SourceSlot(SourceSlot&& other) noexcept
      : state_(std::move(other.state_)), address_(std::move(other.address_)) {}
  SourceSlot(const SourceSlot&) = delete;
  SourceSlot& operator=(const SourceSlot&) = delete;
  SourceSlot& operator=(SourceSlot&&) = delete;
  ~SourceSlot() {
    if (!state_) return;
    state_->Release(address_);
    if (state_->metrics) state_->metrics->ConnectionClosed();
  }

 private:
  std::shared_ptr<Registry::State> state_;
  std::string address_;
};

// Asks a newly registered agent for its OS information, logs it and keeps it.
awaitable<void> LogOSInfo(std::shared_ptr<Agent> client) {
  Result<protocol::OSInfoResponse> info = co_await client->GetOSInfo();
  try {
    if (info.err) {
      logger::Error("Failed to get OS info from client: ", info.err);
      co_return;
    }
    const protocol::OSInfoResponse& v = info.value;
    // The agent's texts are cut in the record (the API keeps them whole).
    logger::Info(logger::Sprintf("Client OS Info: &{%s %s %s %d}", logger::Clip(v.Hostname),
                                 logger::Clip(v.OS), logger::Clip(v.Arch), v.CPUs));
    client->SetOSInfo(std::move(info.value));
  } catch (const std::exception&) {
    // Only memory can run out here: the record is not logged.
  }
}

// Serves one accepted agent connection until it ends: wraps it, registers it,
// asks for its OS information and removes it once the connection has ended.
awaitable<void> HandleConnection(std::shared_ptr<Registry::State> state, tcp::socket sock,
                                 tcp::endpoint peer, SourceSlot /*slot*/,
                                 rpc::SslPtr session = nullptr, Trust trust = Trust::kPlain) {
  auto executor = sock.get_executor();
  rpc::RpcConnection::Options options;
  options.call_timeout = state->limits.call_timeout;
  options.max_frame_bytes = state->limits.max_frame_bytes;
  std::shared_ptr<rpc::RpcConnection> conn;
  std::string key;
  bool registered = false;
  try {
    const bool tls = session != nullptr;
    conn = tls ? rpc::RpcConnection::Create(std::move(sock), std::move(session), state->router,
                                            peer, options)
               : rpc::RpcConnection::Create(std::move(sock), state->router, peer, options);
    key = conn->RemoteAddress();
    std::shared_ptr<Agent> client =
        tls ? state->AddTrusted(key, conn, trust) : state->Add(key, conn);
    if (!client) co_return;  // the registry has stopped, or the agent was refused
    registered = true;
    asio::co_spawn(executor, LogOSInfo(std::move(client)), asio::detached);
  } catch (const std::exception& e) {
    // Out of memory: the agent is turned away rather than served half.
    logger::Error("Failed to serve agent connection: ", e.what());
    if (conn) conn->Close();
    if (registered) state->Remove(key, conn.get());
    co_return;
  }
  co_await conn->WaitDisconnect();
  // The connection closed its socket on ending. Only this connection's own
  // entry goes: an agent that came back under the same key stays.
  state->Remove(key, conn.get());
}

// The TLS handshake of an accepted connection and the check of its certificate
// against its address; served like a plain one when admitted, closed otherwise.
// Runs on the socket's strand.
awaitable<void> HandleTlsConnection(std::shared_ptr<Registry::State> state, tcp::socket sock,
                                    tcp::endpoint peer, SourceSlot slot) {
  Admission admission;
  try {
    admission = co_await AdmitTls(sock, peer, state->limits.tls, state->refusals);
  } catch (const std::exception& e) {
    logger::Error("Failed to serve agent connection: ", e.what());
  }
  --state->handshaking;
  if (!admission.admitted) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  co_await HandleConnection(std::move(state), std::move(sock), peer, std::move(slot),
                            std::move(admission.session), admission.trust);
}

// Admits a connection by its source address and starts serving it, or closes it.
// Nothing it does may end the accept loop: a connection that cannot be served (out
// of memory) is closed.
void ServeAccepted(const std::shared_ptr<Registry::State>& state,
                   const asio::any_io_executor& executor, tcp::socket sock,
                   const tcp::endpoint& peer) noexcept {
  try {
    std::string address = rpc::AddressText(peer.address());
    if (!state->Admit(address)) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    SourceSlot slot(state, std::move(address));
    ConfigureAgentSocket(sock);
    if (state->limits.tls.Enabled()) {
      // Counted from here: the accept loop waits while too many are in progress.
      ++state->handshaking;
      auto strand = sock.get_executor();
      asio::co_spawn(strand, HandleTlsConnection(state, std::move(sock), peer, std::move(slot)),
                     asio::detached);
      return;
    }
    asio::co_spawn(executor, HandleConnection(state, std::move(sock), peer, std::move(slot)),
                   asio::detached);
  } catch (const std::exception&) {
    boost::system::error_code ignored;
    sock.close(ignored);
  }
}

awaitable<void> AcceptLoop(std::shared_ptr<Registry::State> state,
                           std::shared_ptr<tcp::acceptor> acceptor) {
  auto executor = acceptor->get_executor();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The peer's address as the accept saw it: asked later, a connection the
    // peer has already reset would have none.
    tcp::endpoint peer;
    const bool tls = state->limits.tls.Enabled();
    if (tls) {
      // Handshakes cost CPU: while as many are in progress as allowed, new connections
      // wait in the listen queue.
      const std::size_t max = state->limits.tls.max_handshakes;
      while (max != 0 && state->handshaking.load() >= max) {
        asio::steady_timer pause(executor, kHandshakeWait);
        co_await pause.async_wait(kTuple);
      }
    }
    // A TLS connection gets a strand of its own from the start: its handshake, and
    // then its JSON-RPC connection, read and write on it.
    asio::any_io_executor sock_executor = executor;
    if (tls) sock_executor = asio::make_strand(executor);
    tcp::socket sock(sock_executor);
    auto [ec] = co_await acceptor->async_accept(sock, peer, kTuple);
    if (ec) {
      {
        std::lock_guard lock(state->listen_mu);
        if (state->stopped) co_return;
      }
      logger::Error("Accept error: ",
                    "accept tcp " + state->listen_address + ": " + SystemText(ec.message()));
      if (ResourceExhausted(ec)) {
        // Retrying at once would spin and flood the log until a descriptor
        // comes free: wait a little, longer each time, then try again.
        backoff =
            std::min(backoff.count() == 0 ? kAcceptBackoffFirst : backoff * 2, kAcceptBackoffMax);
        asio::steady_timer timer(executor, backoff);
        co_await timer.async_wait(kTuple);
      } else {
        backoff = std::chrono::milliseconds{0};
      }
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    ServeAccepted(state, executor, std::move(sock), peer);
  }
}

// Opens a listening socket on every local address: one IPv6 socket that also
// takes IPv4, or IPv4 alone where the host has no IPv6.
Error Listen(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (ec) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return Error("socket: " + SystemText(ec.message()));
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error("bind: " + SystemText(ec.message()));
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return Error("listen: " + SystemText(ec.message()));
  return Error();
}

}  // namespace

namespace {
awaitable<rpc::HandlerResult> ServeHeartbeat(std::weak_ptr<Registry::State> registry,
                                             rpc::RpcConnection& conn, const rpc::RpcRequest& req);
}  // namespace

Registry::Registry(const LinkMetrics* metrics) : state_(std::make_shared<State>()) {
  state_->metrics = metrics;
  // The router belongs to the state: it holds the state weakly.
  std::weak_ptr<State> weak = state_;
  state_->router->Register(std::string(protocol::kMethodHeartbeat),
                           [weak](rpc::RpcConnection& conn, const rpc::RpcRequest& req) {
                             return ServeHeartbeat(weak, conn, req);
                           });
}

Registry::~Registry() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(state_->listen_mu);
    state_->stopped = true;
    acceptor = state_->acceptor;
  }
  if (!acceptor) return;
  // The acceptor belongs to the accept loop's executor: close it there.
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
}

Error Registry::StartTCPServer(asio::any_io_executor executor, std::int64_t port, Limits limits) {
  std::string address = logger::Sprintf(":%d", port);
  if (port < 0 || port > 65535) return Error("listen tcp " + address + ": invalid port");
  std::lock_guard lock(state_->listen_mu);
  if (state_->acceptor) return Error("listen tcp " + address + ": listener already open");
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  if (Error err = Listen(*acceptor, static_cast<std::uint16_t>(port))) {
    return Error("listen tcp " + address + ": " + err.Text());
  }
  boost::system::error_code ec;
  state_->port = acceptor->local_endpoint(ec).port();
  state_->limits = limits;
  state_->acceptor = acceptor;
  state_->listen_address = address;
  logger::Info(logger::Sprintf("Client RPC server listening on %s", address));
  asio::co_spawn(executor, AcceptLoop(state_, acceptor), asio::detached);
  return Error();
}

void Registry::Stop() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(state_->listen_mu);
    state_->stopped = true;
    acceptor = state_->acceptor;
  }
  if (acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
  std::unordered_map<std::string, std::shared_ptr<Agent>> clients;
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    clients.swap(state_->clients);
  }
  for (const auto& [key, c] : clients) c->Conn->Close();
}

std::uint16_t Registry::ListenPort() const { return state_->port; }

std::shared_ptr<Agent> Registry::Add(std::string key, std::shared_ptr<rpc::RpcConnection> conn) {
  return state_->Add(std::move(key), std::move(conn));
}

void Registry::Remove(const std::string& key) { state_->Remove(key, nullptr); }

void Registry::Remove(const std::string& key, const rpc::RpcConnection* conn) {
  state_->Remove(key, conn);
}

std::shared_ptr<Agent> Registry::FindByHost(std::string_view host) const {
  std::shared_lock lock(state_->mu);
  if (auto it = state_->clients.find(std::string(host)); it != state_->clients.end()) {
    return it->second;
  }
  for (const auto& [key, c] : state_->clients) {
    std::optional<std::string_view> h = HostOfKey(key);
    if (h && *h == host) return c;
  }
  return nullptr;
}

std::optional<std::vector<std::string>> Registry::GetConnectedHosts() const {
  std::shared_lock lock(state_->mu);
  if (state_->clients.empty()) return std::nullopt;
  std::vector<std::string> hosts;
  hosts.reserve(state_->clients.size());
  for (const auto& [key, c] : state_->clients) {
    std::optional<std::string_view> h = HostOfKey(key);
    hosts.emplace_back(h ? *h : std::string_view(key));
  }
  return hosts;
}

std::vector<std::shared_ptr<Agent>> Registry::List() const {
  std::vector<std::shared_ptr<Agent>> agents;
  {
    std::shared_lock lock(state_->mu);
    agents.reserve(state_->clients.size());
    for (const auto& [key, c] : state_->clients) agents.push_back(c);
  }
  std::sort(agents.begin(), agents.end(),
            [](const std::shared_ptr<Agent>& a, const std::shared_ptr<Agent>& b) {
              return AddressLess(a->ID, b->ID);
            });
  return agents;
}

std::size_t Registry::ConnectedCount() const {
  std::shared_lock lock(state_->mu);
  return state_->clients.size();
}

rpc::Router& Registry::Router() const { return *state_->router; }

awaitable<Result<protocol::ScanResponse>> Registry::ScanHost(std::string host,
                                                             protocol::ScanRule rule) const {
  std::shared_ptr<Agent> agent = FindByHost(host);
  if (!agent && state_->elsewhere) {
    std::vector<std::string> one;
    one.push_back(std::move(host));
    std::vector<Result<protocol::ScanResponse>> there =
        co_await state_->elsewhere->ScanHosts(std::move(one), std::move(rule));
    co_return std::move(there.at(0));
  }
  if (!agent) {
    co_return Result<protocol::ScanResponse>{
        {}, Error(ErrorKind::kUnavailable, std::string(kNotConnected))};
  }
  co_return co_await agent->ScanProcess(std::move(rule));
}

void Registry::SetElsewhere(std::shared_ptr<const Elsewhere> elsewhere,
                            std::shared_ptr<Observer> observer) {
  state_->elsewhere = std::move(elsewhere);
  state_->observer = std::move(observer);
}

bool Registry::HasElsewhere() const { return state_->elsewhere != nullptr; }

awaitable<std::vector<Result<protocol::ScanResponse>>> Registry::ScanElsewhere(
    std::vector<std::string> hosts, protocol::ScanRule rule) const {
  if (!state_->elsewhere) {
    std::vector<Result<protocol::ScanResponse>> out(hosts.size());
    for (auto& r : out) r.err = Error(ErrorKind::kUnavailable, std::string(kNotConnected));
    co_return out;
  }
  co_return co_await state_->elsewhere->ScanHosts(std::move(hosts), std::move(rule));
}

awaitable<std::optional<std::vector<std::string>>> Registry::ListEverywhere() const {
  if (!state_->elsewhere) co_return GetConnectedHosts();
  co_return co_await state_->elsewhere->AllConnectedHosts();
}

awaitable<rpc::HandlerResult> HandleHeartbeat(rpc::RpcConnection& conn,
                                              const rpc::RpcRequest& req) {
  co_return co_await ServeHeartbeat({}, conn, req);
}

namespace {

// The heartbeat handler of a registry: logs the heartbeat like HandleHeartbeat
// and keeps its time and load on the agent of the connection.
awaitable<rpc::HandlerResult> ServeHeartbeat(std::weak_ptr<Registry::State> registry,
                                             rpc::RpcConnection& conn, const rpc::RpcRequest& req) {
  rpc::DecodedParams<protocol::HeartbeatRequest> decoded =
      rpc::DecodeParams<protocol::HeartbeatRequest>(req);
  if (decoded.err) co_return rpc::HandlerResult::Fail(std::move(*decoded.err));
  // Absent params are logged like params of null: every field zero.
  protocol::HeartbeatRequest hb = decoded.value.value_or(protocol::HeartbeatRequest{});
  logger::Info(logger::Sprintf("Received heartbeat from client %s: timestamp=%d, load=%d",
                               hb.ClientID, hb.Timestamp, hb.Load));
  if (std::shared_ptr<Registry::State> state = registry.lock()) {
    // Kept on the agent this connection is registered as (none before its
    // registration or after its removal).
    std::shared_ptr<Agent> agent;
    {
      std::shared_lock lock(state->mu);
      auto it = state->clients.find(conn.RemoteAddress());
      if (it != state->clients.end() && it->second->Conn.get() == &conn) agent = it->second;
    }
    if (agent) agent->RecordHeartbeat(hb.Load);
  }
  co_return rpc::HandlerResult::Null();
}

}  // namespace

}  // namespace morla::agents
