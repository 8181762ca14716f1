/*
 * Answers the other servers of the cluster over HTTP from the registry of agents connected here. A
 * request passes the secret check first; a scan batch is then decoded, run by ScanHere and encoded
 * as one answer per host in the order asked. ScanHere starts one detached coroutine per host, and
 * these share a result vector and report through a channel. The routes hold plain pointers to the
 * registry and to the Endpoint's secret, so both must outlive the server.
 */
#include "cli/server/service/peers/endpoint.h"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/service/peers/wire.h"
#include "pkg/json/record.h"
#include "pkg/json/writer.h"
#include "pkg/logger/logger.h"

namespace morla::peers {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// Shared by the caller and all its scans, so a scan that outlives an abandoned call still has
// somewhere to write. Each scan writes only its own slot, so no lock is needed.
struct Batch {
  std::vector<Result<protocol::ScanResponse>> results;
};

// Arguments are taken by value or shared pointer because the coroutine runs detached. Only the
// registry is a plain pointer, and it must outlive the scan.
asio::awaitable<void> ScanOne(const agents::Registry* agents, std::shared_ptr<Batch> batch,
                              std::size_t i, std::string host, protocol::ScanRule rule,
                              std::shared_ptr<Done> done) {
  try {
    std::shared_ptr<agents::Agent> agent = agents->FindByHost(host);
    if (!agent) {
      batch->results[i].err = Error(ErrorKind::kUnavailable, std::string(agents::kNotConnected));
    } else {
      batch->results[i] = co_await agent->ScanProcess(std::move(rule));
    }
  } catch (const std::exception& e) {
    batch->results[i] = Result<protocol::ScanResponse>{{}, Error(e.what())};
  }
  // Sent after success and failure alike: ScanHere waits for exactly one message per host and
  // would wait forever if one were missing.
  done->try_send(boost::system::error_code(), i);
}

// Gives the executor beneath a strand, so that each scan can get a strand of its own. A strand
// built on top of the caller's strand would still run all the scans one at a time.
asio::any_io_executor Unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

void SendJson(http::Context& c, unsigned status, std::string body) {
  c.Send(status, "application/json; charset=utf-8", std::move(body));
}

// Sends the 401 itself when it returns false, so the caller must then return without another
// answer.
bool Authorized(http::Context& c, const std::string& secret) {
  if (SecretMatches(c.Header(kSecretHeader), secret)) return true;
  logger::Warn("cluster endpoint: refused a request without the cluster secret from " +
               std::string(c.ClientIP()));
  SendJson(c, 401, "{\"error\":\"unauthorized\"}");
  return false;
}

asio::awaitable<void> ServeScan(http::Context& c, const agents::Registry* agents,
                                const std::string* secret) {
  if (!Authorized(c, *secret)) co_return;
  ScanBatch batch;
  if (Error err = json::Decode(c.Body(), batch)) {
    SendJson(c, 400, "{\"error\":\"invalid batch\"}");
    co_return;
  }
  std::vector<Result<protocol::ScanResponse>> results =
      co_await ScanHere(*agents, std::move(batch.Hosts), std::move(batch.Rule));
  ScanAnswer answer;
  answer.Results.reserve(results.size());
  for (Result<protocol::ScanResponse>& r : results)
    answer.Results.push_back(ToAnswer(std::move(r)));
  Error err;
  // The error is checked before anything is sent, so a result that cannot be encoded gives a 500
  // and not a broken 200.
  std::string body = json::Encode(answer, &err);
  if (err) {
    SendJson(c, 500, "{\"error\":\"encode\"}");
    co_return;
  }
  SendJson(c, 200, std::move(body));
}

asio::awaitable<void> ServeAgents(http::Context& c, const agents::Registry* agents,
                                  const std::string* secret) {
  if (!Authorized(c, *secret)) co_return;
  HostList list;
  list.Hosts = agents->GetConnectedHosts();
  SendJson(c, 200, json::Encode(list));
  co_return;
}

asio::awaitable<void> NotFound(http::Context& c) {
  SendJson(c, 404, "{\"error\":\"not found\"}");
  co_return;
}

}  // namespace

http::Limits EndpointLimits(const http::Limits& api) {
  http::Limits limits = api;
  // 16 << 20 is 16,777,216 bytes. Limits not set here stay as the API has them.
  limits.max_body_bytes = 16ull << 20;
  limits.max_api_body_bytes = 0;
  limits.allowed_origins.clear();
  return limits;
}

bool SecretMatches(std::string_view given, std::string_view secret) {
  // Every byte of `given` is compared against a byte of the secret (cycled), so the
  // time depends on the length given only.
  if (secret.empty()) return false;
  // Bits are only ever added to diff, so a wrong length can never be undone by matching bytes. For
  // "s3cretX" against "s3cret" it starts at 1, and the X is compared with secret[6 % 6], the first
  // byte. An empty secret has returned already, which also keeps the modulo from dividing by zero.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  volatile unsigned char sink = diff;
  return sink == 0;
}

asio::awaitable<std::vector<Result<protocol::ScanResponse>>> ScanHere(
    const agents::Registry& agents, std::vector<std::string> hosts, protocol::ScanRule rule) {
  auto batch = std::make_shared<Batch>();
  batch->results.resize(hosts.size());
  if (hosts.empty()) co_return std::move(batch->results);
  auto ex = co_await asio::this_coro::executor;
  const asio::any_io_executor pool = Unstranded(ex);
  // Room for one message per host, so try_send never finds the channel full even when nobody is
  // receiving.
  auto done = std::make_shared<Done>(ex, hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The rule is copied for each scan, and a host listed twice is scanned twice, each into its
    // own slot.
    asio::co_spawn(asio::make_strand(pool),
                   ScanOne(&agents, batch, i, std::move(hosts[i]), rule, done), asio::detached);
  }
  for (std::size_t n = 0; n < batch->results.size(); ++n) {
    // The index is not used: messages arrive in order of completion, and only their number
    // matters.
    auto [ec, i] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Abandoned by the caller: the scans still running finish on their own.
      std::vector<Result<protocol::ScanResponse>> out(batch->results.size());
      for (auto& r : out) r.err = Error(ErrorKind::kCancelled, "call cancelled");
      co_return out;
    }
  }
  co_return std::move(batch->results);
}

Endpoint::Endpoint(asio::any_io_executor executor, const agents::Registry& agents,
                   EndpointOptions options)
    : agents_(agents), secret_(std::move(options.secret)) {
  http::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.limits = options.limits;
  server_ = std::make_unique<http::HttpServer>(std::move(executor), webpage::FS(),
                                               std::move(server_options));
  // The handlers keep these addresses, so they are taken from the members and not from the
  // constructor's arguments, which are gone once it returns.
  const agents::Registry* reg = &agents_;
  const std::string* secret = &secret_;
  http::Router& routes = server_->Routes();
  routes.Handle({verb::post}, kScanPath, "peers.Scan",
                [reg, secret](http::Context& c) { return ServeScan(c, reg, secret); });
  routes.GET(kAgentsPath, "peers.Agents",
             [reg, secret](http::Context& c) { return ServeAgents(c, reg, secret); });
  routes.NoRoute(NotFound);
}

asio::awaitable<Error> Endpoint::Run() { co_return co_await server_->Run(); }

asio::awaitable<Error> Endpoint::Stop(std::chrono::steady_clock::duration deadline) {
  co_return co_await server_->Stop(deadline);
}

std::optional<asio::ip::tcp::endpoint> Endpoint::Address() const { return server_->Address(); }

}  // namespace morla::peers
