#include "tests/agent/test_agent.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/protocol/methods.h"
#include "pkg/rpc/address.h"

namespace morla::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

AgentStep AgentStep::Result(std::string json) {
  AgentStep s;
  s.result = std::move(json);
  return s;
}

AgentStep AgentStep::Null() { return Result(""); }

AgentStep AgentStep::Error(std::int64_t code, std::string message) {
  AgentStep s;
  s.kind = Kind::kError;
  s.error = rpc::RpcError{code, std::move(message), std::nullopt};
  return s;
}

AgentStep AgentStep::EchoParams() {
  AgentStep s;
  s.kind = Kind::kEchoParams;
  return s;
}

AgentStep AgentStep::Hang() {
  AgentStep s;
  s.kind = Kind::kHang;
  return s;
}

AgentStep AgentStep::Disconnect() {
  AgentStep s;
  s.kind = Kind::kDisconnect;
  return s;
}

AgentStep AgentStep::Raw(std::string bytes) {
  AgentStep s;
  s.kind = Kind::kRaw;
  s.raw = std::move(bytes);
  return s;
}

AgentStep AgentStep::After(std::chrono::milliseconds d) const {
  AgentStep s = *this;
  s.delay = d;
  return s;
}

struct TestAgent::State {
  mutable std::mutex mu;
  std::map<std::string, std::vector<AgentStep>> script;
  std::map<std::string, std::size_t> used;
  std::vector<rpc::RpcRequest> received;

  // The step for the next request of `method`, or nullopt for -32601.
  std::optional<AgentStep> Next(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = script.find(method);
    if (it == script.end() || it->second.empty()) {
      if (method == protocol::kMethodOSInfo) {
        return AgentStep::Result(
            R"({"hostname":"test-agent","os":"linux","arch":"amd64","cpus":4})");
      }
      if (method == protocol::kMethodScan) return AgentStep::Result(R"({"processes":[]})");
      return std::nullopt;
    }
    std::size_t& n = used[method];
    const AgentStep& step = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return step;
  }
};

namespace {

awaitable<void> Act(rpc::RpcConnection& conn, rpc::RpcId id, AgentStep step) {
  switch (step.kind) {
    case AgentStep::Kind::kEchoParams:
    case AgentStep::Kind::kResult:
      co_await conn.Reply(std::move(id), std::move(step.result));
      break;
    case AgentStep::Kind::kError:
      co_await conn.ReplyWithError(std::move(id), std::move(step.error));
      break;
    case AgentStep::Kind::kRaw:
      co_await conn.WriteRaw(std::move(step.raw));
      break;
    case AgentStep::Kind::kDisconnect:
      conn.Close();
      break;
    case AgentStep::Kind::kHang:
      break;
  }
}

// A step taken off the read loop: waits, then acts.
awaitable<void> ActLater(std::shared_ptr<rpc::RpcConnection> conn, rpc::RpcId id, AgentStep step) {
  if (step.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await Act(*conn, std::move(id), std::move(step));
}

class AgentHandler : public rpc::RequestHandler {
 public:
  explicit AgentHandler(std::shared_ptr<TestAgent::State> state) : state_(std::move(state)) {}

  awaitable<void> Handle(rpc::RpcConnection& conn, const rpc::RpcRequest& req) override {
    {
      std::lock_guard lock(state_->mu);
      state_->received.push_back(req);
    }
    if (req.notification) co_return;
    std::optional<AgentStep> step = state_->Next(req.method);
    if (!step) {
      // Built apart from the co_await: g++ 12 destroys a braced temporary in an awaited
      // call's arguments twice.
      rpc::RpcError error{rpc::kCodeMethodNotFound, "method not found: " + req.method, {}};
      co_await conn.ReplyWithError(req.id, std::move(error));
      co_return;
    }
    if (step->kind == AgentStep::Kind::kEchoParams) step->result = req.params.value_or("");
    if (step->delay.count() == 0 && step->kind != AgentStep::Kind::kHang) {
      co_await Act(conn, req.id, std::move(*step));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, ActLater(conn.shared_from_this(), req.id, std::move(*step)), asio::detached);
  }

 private:
  std::shared_ptr<TestAgent::State> state_;
};

}  // namespace

awaitable<Result<std::shared_ptr<TestAgent>>> TestAgent::Dial(std::string source_ip,
                                                              tcp::endpoint server,
                                                              Scripts scripts) {
  boost::system::error_code ec;
  auto source = asio::ip::make_address(source_ip, ec);
  if (ec) co_return Result<std::shared_ptr<TestAgent>>{{}, morla::Error("bad source address")};
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(server.protocol(), ec);
  if (!ec && server.protocol() == tcp::v4()) {
    // Let connect pick the port, so that many agents can share one source.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  }
  if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
  if (!ec) {
    std::tie(ec) = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    co_return Result<std::shared_ptr<TestAgent>>{{}, morla::Error("dial: " + ec.message())};
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<TestAgent> agent(new TestAgent());
  agent->local_ = rpc::EndpointText(socket.local_endpoint(ec));
  agent->state_ = std::make_shared<State>();
  agent->state_->script = std::move(scripts);
  agent->conn_ =
      rpc::RpcConnection::Create(std::move(socket), std::make_shared<AgentHandler>(agent->state_));
  co_return Result<std::shared_ptr<TestAgent>>{std::move(agent), {}};
}

// An agent that goes out of scope hangs up, like a process that exits.
TestAgent::~TestAgent() {
  if (conn_) conn_->Close();
}

void TestAgent::Script(const std::string& method, std::vector<AgentStep> steps) {
  std::lock_guard lock(state_->mu);
  state_->script[method] = std::move(steps);
  state_->used[method] = 0;
}

awaitable<Error> TestAgent::Heartbeat(protocol::HeartbeatRequest hb, bool as_call) {
  std::string params = json::Encode(hb);
  if (!as_call) co_return co_await conn_->Notify(std::string(protocol::kMethodHeartbeat), params);
  co_return co_await conn_->CallRaw(std::string(protocol::kMethodHeartbeat), params, nullptr);
}

awaitable<Error> TestAgent::Call(std::string method, std::string params,
                                 boost::json::value* result) {
  std::optional<std::string> p;
  if (!params.empty()) p = std::move(params);
  co_return co_await conn_->CallRaw(std::move(method), std::move(p), result);
}

awaitable<Error> TestAgent::WriteRaw(std::string bytes) {
  co_return co_await conn_->WriteRaw(std::move(bytes));
}

void TestAgent::Close() { conn_->Close(); }

awaitable<void> TestAgent::WaitDisconnect() { co_await conn_->WaitDisconnect(); }

bool TestAgent::Ended() const { return conn_->Ended(); }

std::vector<rpc::RpcRequest> TestAgent::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::size_t TestAgent::ReceivedCount(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->received) n += r.method == method;
  return n;
}

}  // namespace morla::test
