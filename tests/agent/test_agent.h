#pragma once

// A scripted agent for tests and benchmarks: it dials the server's agent port
// from a chosen loopback source address (127.0.0.2, 127.0.0.3, ... are all
// local on Linux, so several agents look like several hosts) and speaks the
// agent side of the protocol through an rpc::RpcConnection.
//
//   auto agent = co_await TestAgent::Dial("127.0.0.2", server_endpoint);
//   agent.value->Script("process.scan", {AgentStep::Value(response)});
//   co_await agent.value->Heartbeat({17, "agent-1", 3}, /*as_call=*/false);
//
// Answers come from a per-method script of steps used in order, the last step
// repeating. Without a script, system.os_info answers
// {"hostname":"test-agent","os":"linux","arch":"amd64","cpus":4},
// process.scan answers {"processes":[]} and other methods get -32601.
// Steps without delay are answered on the read loop (in order); delayed,
// hanging and disconnecting steps run in a task of their own, so the agent
// keeps reading meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/protocol/system.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/message.h"

namespace morla::test {

struct AgentStep {
  enum class Kind { kResult, kError, kHang, kDisconnect, kRaw, kEchoParams };
  Kind kind = Kind::kResult;
  std::string result;   // kResult: encoded JSON; empty means null
  rpc::RpcError error;  // kError
  std::string raw;      // kRaw: bytes written instead of an answer
  std::chrono::milliseconds delay{0};

  // Answers with this JSON text as the result.
  static AgentStep Result(std::string json);
  // Answers with the JSON encoding of a record.
  template <class T>
  static AgentStep Value(const T& record) {
    return Result(json::Encode(record));
  }
  static AgentStep Null();
  static AgentStep Error(std::int64_t code, std::string message);
  // Answers with the request's own params as the result.
  static AgentStep EchoParams();
  // Never answers.
  static AgentStep Hang();
  // Closes the connection instead of answering.
  static AgentStep Disconnect();
  // Writes these bytes instead of an answer (e.g. a response with a wrong id).
  static AgentStep Raw(std::string bytes);
  // The same step, taken after a pause.
  AgentStep After(std::chrono::milliseconds d) const;
};

class TestAgent {
 public:
  using Scripts = std::map<std::string, std::vector<AgentStep>>;

  // Connects from `source_ip` (any local address; port chosen by the kernel)
  // to `server`. `scripts` are in place before the first request arrives (the
  // server asks for system.os_info right after accepting).
  static boost::asio::awaitable<Result<std::shared_ptr<TestAgent>>> Dial(
      std::string source_ip, boost::asio::ip::tcp::endpoint server, Scripts scripts = {});

  ~TestAgent();

  // Replaces the script of one method.
  void Script(const std::string& method, std::vector<AgentStep> steps);

  // Sends system.heartbeat as a call (waits for the answer) or a notification.
  boost::asio::awaitable<Error> Heartbeat(protocol::HeartbeatRequest hb, bool as_call);
  // Sends any request; `params` is encoded JSON or empty for none.
  boost::asio::awaitable<Error> Call(std::string method, std::string params,
                                     boost::json::value* result);
  boost::asio::awaitable<Error> WriteRaw(std::string bytes);

  void Close();
  boost::asio::awaitable<void> WaitDisconnect();
  bool Ended() const;

  // "127.0.0.2:41234": the key the server registers this agent under.
  const std::string& LocalAddress() const { return local_; }
  const std::shared_ptr<rpc::RpcConnection>& Conn() const { return conn_; }

  // Requests received so far, in order of arrival.
  std::vector<rpc::RpcRequest> Received() const;
  std::size_t ReceivedCount(const std::string& method) const;

  struct State;  // the script and the log of requests, shared with the handler

 private:
  TestAgent() = default;

  std::shared_ptr<State> state_;
  std::shared_ptr<rpc::RpcConnection> conn_;
  std::string local_;
};

}  // namespace morla::test
