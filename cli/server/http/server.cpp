#include "cli/server/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/mode.h"
#include "cli/server/http/request_log.h"
#include "cli/server/http/routes.h"
#include "cli/server/http/server_state.h"
#include "pkg/config/config.h"
#include "pkg/errors/system_text.h"
#include "pkg/logger/logger.h"

namespace morla::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The process's one HTTP server handle.
std::mutex g_srv_mu;
std::shared_ptr<Server> g_srv;

void Publish(const std::shared_ptr<Server>& s) {
  std::lock_guard<std::mutex> lock(g_srv_mu);
  g_srv = s;
}

std::shared_ptr<Server> Current() {
  std::lock_guard<std::mutex> lock(g_srv_mu);
  return g_srv;
}

// System error texts as the log shows them: "address already in use".
std::string ErrorText(const boost::system::error_code& ec) { return SystemText(ec.message()); }

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

void PrintDevelopmentNotices() {
  if (ReleaseMode()) return;
  DebugPrint(
      "[WARNING] Creating an engine with the request logger and panic recovery already "
      "attached.\n");
  DebugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(kModeEnv) + "=release\n");
}

}  // namespace

Server::Server(asio::any_io_executor ex, webpage::FS web)
    : ex_(ex),
      accept_strand_(asio::make_strand(ex)),
      acceptor_(accept_strand_),
      web_(std::move(web)),
      colors_(LogColors()) {}

asio::awaitable<Error> Server::ListenAndServe(std::string host, std::int64_t port) {
  const std::string addr = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) co_return Error("listen tcp: address " + addr + ": invalid port");

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in when the system has it.
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code ec;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    asio::ip::address a = asio::ip::make_address(bare, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ex_);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
      if (rec) co_return Error("listen tcp " + addr + ": lookup " + host + ": " + ErrorText(rec));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  boost::system::error_code ec;
  std::string step;
  for (const tcp::endpoint& ep : candidates) {
    ec.clear();
    acceptor_.close(ec);
    step = "socket";
    acceptor_.open(ep.protocol(), ec);
    if (ec) continue;
    if (ep.address().is_v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    acceptor_.bind(ep, ec);
    if (ec) continue;
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    break;
  }
  if (ec) {
    acceptor_.close();
    co_return Error("listen tcp " + addr + ": " + step + ": " + ErrorText(ec));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    local_ = acceptor_.local_endpoint(ec);
  }
  if (stopping_) {
    acceptor_.close(ec);
    co_return Error();
  }
  co_return co_await AcceptLoop();
}

asio::awaitable<Error> Server::AcceptLoop() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(ex_, kTuple);
    if (stopping_) co_return Error();
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::StdPrint("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                         std::to_string(backoff.count()) + "ms");
        asio::steady_timer t(accept_strand_, backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      co_return Error("accept tcp: " + ErrorText(ec));
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    socket.set_option(asio::socket_base::keep_alive(true), opt);
    asio::co_spawn(ex_, RunSession(self, std::move(socket)), asio::detached);
  }
}

void Server::Register(SessionSlot* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  slot->registered = true;
  slot->next = sessions_;
  if (sessions_ != nullptr) sessions_->prev = slot;
  sessions_ = slot;
  ++session_count_;
}

void Server::Unregister(SessionSlot* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slot->registered) return;
  slot->registered = false;
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  if (sessions_ == slot) sessions_ = slot->next;
  slot->prev = slot->next = nullptr;
  --session_count_;
}

bool Server::EnterIdle(SessionSlot* slot) {
  slot->state.store(SessionSlot::kIdle);
  // Either this load sees the stop, or CloseIdle sees the idle state.
  return !stopping_.load();
}

bool Server::LeaveIdle(SessionSlot* slot) {
  int expected = SessionSlot::kIdle;
  return slot->state.compare_exchange_strong(expected, SessionSlot::kActive);
}

void Server::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (SessionSlot* s = sessions_; s != nullptr; s = s->next) {
    int expected = SessionSlot::kIdle;
    if (s->state.compare_exchange_strong(expected, SessionSlot::kClosing)) {
      // Wakes the session's pending read with end of stream; the descriptor
      // stays open (and ours) until the session unregisters.
      ::shutdown(s->fd, SHUT_RDWR);
    }
  }
}

asio::awaitable<Error> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  stopping_.store(true);
  auto self = shared_from_this();
  asio::post(accept_strand_, [self] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds interval{1};
  for (;;) {
    CloseIdle();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (session_count_ == 0) {
        local_.reset();
        co_return Error();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Error("context deadline exceeded");
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    co_await timer.async_wait(kTuple);
    interval = std::min(interval * 2, std::chrono::milliseconds(500));
  }
}

std::optional<tcp::endpoint> Server::LocalEndpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_;
}

asio::awaitable<Error> RunServerWith(webpage::FS web, RouteInstaller install) {
  const config::Config& cfg = config::GlobalConfig();
  auto ex = co_await asio::this_coro::executor;
  PrintDevelopmentNotices();
  auto srv = std::make_shared<Server>(ex, std::move(web));
  install(srv->Routes(), srv->Web());
  Publish(srv);
  logger::Info("http server is running on: http://" + cfg.Server.Host + ":" +
               std::to_string(cfg.Server.Port));
  // The acceptor is used only on its strand, where Shutdown closes it.
  co_return co_await asio::co_spawn(srv->AcceptStrand(),
                                    srv->ListenAndServe(cfg.Server.Host, cfg.Server.Port),
                                    asio::use_awaitable);
}

asio::awaitable<Error> RunServer() {
  auto web = webpage::GetWebFS();
  if (web.err) co_return Error("failed to load web assets: " + web.err.Text());
  co_return co_await RunServerWith(
      std::move(web.value),
      [](Router& engine, const webpage::FS& tree) { registerRouter(engine, tree); });
}

asio::awaitable<Error> StopServer(std::chrono::steady_clock::duration deadline) {
  std::shared_ptr<Server> s = Current();
  if (!s) co_return Error();
  logger::Info("shutting down HTTP server...");
  Error err = co_await s->Shutdown(std::chrono::steady_clock::now() + deadline);
  if (err) co_return err;
  {
    std::lock_guard<std::mutex> lock(g_srv_mu);
    if (g_srv == s) g_srv.reset();
  }
  co_return Error();
}

std::optional<tcp::endpoint> ServerAddress() {
  std::shared_ptr<Server> s = Current();
  if (!s) return std::nullopt;
  return s->LocalEndpoint();
}

}  // namespace morla::http
