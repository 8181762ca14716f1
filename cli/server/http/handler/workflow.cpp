/*
 * Connects the HTTP server's context to the workflow proxy. Configuration becomes proxy options,
 * and each request lends its connection to the proxy for one exchange: the stream and read buffer
 * are moved in, then handed back with the request head before the outcome is looked at.
 */
#include "cli/server/http/handler/workflow.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "cli/server/http/conn_stream.h"
#include "cli/server/http/handler/common.h"
#include "cli/server/proxy/tls_client.h"
#include "pkg/logger/logger.h"

namespace morla::handler {
namespace {

// A time limit setting in seconds; 0 is none. Capped so that a deadline stays
// within the clock's range.
proxy::WaitDuration Seconds(std::int64_t s) {
  // Ten years, 315,360,000 seconds. A setting of -5 becomes 0, so no limit; anything longer
  // becomes the cap.
  constexpr std::int64_t kLongest = 10ll * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kLongest));
}

}  // namespace

proxy::WorkflowProxyOptions WorkflowProxyOptionsFrom(const config::Config& cfg) {
  proxy::WorkflowProxyOptions o;
  o.host = cfg.Agent.Host;
  o.port = cfg.Agent.Port;
  o.limits.connect = Seconds(cfg.Agent.ConnectTimeout);
  o.limits.agent_read = Seconds(cfg.Agent.ReadTimeout);
  o.limits.agent_send = Seconds(cfg.Agent.SendTimeout);
  o.limits.client_body = Seconds(cfg.Server.BodyTimeout);
  o.limits.client_send = Seconds(cfg.Server.SendTimeout);
  o.http_proxy = proxy::ProxySettings::FromEnvironment();
  return o;
}

boost::asio::awaitable<void> WorkflowProxyHandler(proxy::WorkflowProxy& workflows,
                                                  http::Context& c) {
  // Checked before the connection is taken, while the context can still send the 500 itself. The
  // cause goes to the log only.
  if (const Error& err = workflows.TargetError()) {
    logger::Error("failed to parse agent address: ", err);
    ResponseError(c, 500, "internal server error");
    co_return;
  }
  // The connection belongs to the exchange until it is handed back.
  http::Context::Connection taken = c.TakeConnection();
  proxy::ProxyOutcome outcome;
  std::exception_ptr failure;
  if (taken.tls != nullptr) {
    // HTTPS: the exchange runs on the TLS stream.
    proxy::ClientSide<proxy::TlsClientStream> client{
        std::move(taken.tls->stream), std::move(taken.buffer), c.Peer(), [&c] { c.Detach(); }};
    proxy::Served<proxy::TlsClientStream> served =
        co_await workflows.Serve(std::move(client), std::move(c.Parser()));
    // Only the stream was moved out of taken.tls, so it must be put back before the whole object
    // is returned to the context.
    taken.tls->stream = std::move(served.client.stream);
    c.ReturnConnection(
        {std::move(taken.socket), std::move(served.client.buffer), std::move(taken.tls)},
        std::move(served.head));
    outcome = std::move(served.outcome);
    failure = served.failure;
  } else {
    proxy::ClientSide<boost::asio::ip::tcp::socket> client{
        std::move(taken.socket), std::move(taken.buffer), c.Peer(), [&c] { c.Detach(); }};
    proxy::Served<boost::asio::ip::tcp::socket> served =
        co_await workflows.Serve(std::move(client), std::move(c.Parser()));
    c.ReturnConnection({std::move(served.client.stream), std::move(served.client.buffer), nullptr},
                       std::move(served.head));
    outcome = std::move(served.outcome);
    failure = served.failure;
  }
  // Rethrown only now, so that on both branches the context has its connection back before the
  // stack unwinds.
  if (failure) std::rethrow_exception(failure);
  if (!outcome.client_error.empty()) c.AddError(outcome.client_error);
  // Recorded ahead of the throw below, so an aborted answer still has its status noted.
  c.MarkWritten(outcome.status, outcome.keep_alive);
  // The answer went out incomplete: abort the handler, so that the recovery step
  // reports it and the connection is closed.
  if (!outcome.abort_error.empty()) {
    throw std::runtime_error("proxy answer aborted: " + outcome.abort_error);
  }
}

http::Handler WorkflowProxyRoute(proxy::WorkflowProxy& workflows) {
  // The lambda is no coroutine itself: it passes the references on, so the running handler does
  // not depend on the lambda's lifetime.
  return [&workflows](http::Context& c) { return WorkflowProxyHandler(workflows, c); };
}

}  // namespace morla::handler
