#include "pkg/rpc/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/protocol/system.h"
#include "pkg/rpc/frame.h"
#include "tests/agent/io_runner.h"
#include "tests/agent/raw_peer.h"
#include "tests/agent/test_agent.h"

namespace morla::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::IoRunner;
using test::RawPeer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

asio::awaitable<std::optional<tcp::socket>> AcceptOne(tcp::acceptor& acceptor) {
  co_return co_await acceptor.async_accept(asio::use_awaitable);
}

class ConnectionTest : public ::testing::Test {
 protected:
  int Port() const { return acceptor_.local_endpoint().port(); }

  // Connects a raw peer and wraps the accepted end.
  std::shared_ptr<RpcConnection> Pair(RawPeer& peer,
                                      std::shared_ptr<RequestHandler> handler = nullptr,
                                      RpcConnection::Options options = {}) {
    EXPECT_FALSE(peer.Connect("127.0.0.1", "127.0.0.1", Port()));
    auto s = io_.Run(AcceptOne(acceptor_));
    return RpcConnection::Create(std::move(*s), std::move(handler), std::nullopt, options);
  }

  std::future<Error> StartCall(const std::shared_ptr<RpcConnection>& conn, std::string method,
                               std::optional<std::string> params, boost::json::value* result) {
    return asio::co_spawn(io_.Context(),
                          conn->CallRaw(std::move(method), std::move(params), result),
                          asio::use_future);
  }

  static bool Ready(std::future<Error>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  IoRunner io_{2};
  tcp::acceptor acceptor_{io_.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(ConnectionTest, CallsAreNumberedFromZeroAndMatchedById) {
  RawPeer peer;
  auto conn = Pair(peer);
  boost::json::value first, second;
  auto f0 = StartCall(conn, "system.os_info", std::nullopt, &first);
  // The first call of a connection, byte for byte.
  auto bytes = peer.ReadBytes(72);
  ASSERT_FALSE(bytes.err) << bytes.err.Text();
  EXPECT_EQ(
      bytes.value,
      "Content-Length: 50\r\n\r\n{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"system.os_info\"}");

  auto f1 = StartCall(conn, "process.scan", R"({"rule":{"pids":[1234]}})", &second);
  auto body = peer.ReadFrame();
  ASSERT_FALSE(body.err);
  EXPECT_EQ(
      body.value,
      R"({"id":1,"jsonrpc":"2.0","method":"process.scan","params":{"rule":{"pids":[1234]}}})");

  // Answered out of order.
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":1,"result":{"processes":[]},"jsonrpc":"2.0"})")));
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"jsonrpc":"2.0","id":0,"result":{"cpus":2}})")));
  ASSERT_TRUE(Ready(f1));
  ASSERT_TRUE(Ready(f0));
  EXPECT_FALSE(f1.get());
  EXPECT_FALSE(f0.get());
  EXPECT_EQ(boost::json::serialize(second), R"({"processes":[]})");
  EXPECT_EQ(boost::json::serialize(first), R"({"cpus":2})");
  conn->Close();
  io_.Run(conn->WaitDisconnect());
}

TEST_F(ConnectionTest, ResponsesMatchOnlyIdsOfTheSameKind) {
  RawPeer peer;
  auto conn = Pair(peer);
  ::testing::internal::CaptureStderr();
  boost::json::value v0;
  auto f0 = StartCall(conn, "a", std::nullopt, &v0);
  ASSERT_FALSE(peer.ReadFrame().err);
  // The string "0" is not the number 0, and 5 was never sent.
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":"0","result":"wrong"})")));
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":5,"result":"wrong"})")));
  // A null id stands for the number 0.
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":null,"result":"right"})")));
  ASSERT_TRUE(Ready(f0));
  EXPECT_FALSE(f0.get());
  EXPECT_EQ(v0, boost::json::value("right"));

  // Both a result and an error object: the call fails with the error.
  auto f1 = StartCall(conn, "b", std::nullopt, nullptr);
  ASSERT_FALSE(peer.ReadFrame().err);
  ASSERT_FALSE(
      peer.Write(EncodeFrame(R"({"id":1,"result":1,"error":{"code":-32000,"message":"boom"}})")));
  ASSERT_TRUE(Ready(f1));
  Error err = f1.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("-32000"));
  EXPECT_THAT(err.Text(), HasSubstr("boom"));
  EXPECT_FALSE(conn->Ended());

  conn->Close();
  io_.Run(conn->WaitDisconnect());
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*\"0\".*\n"
                           "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .* 5 .*\n"));
  EXPECT_THAT(stderr_text, HasSubstr("ignoring response"));
}

asio::awaitable<Error> CallOSInfo(std::shared_ptr<RpcConnection> conn,
                                  protocol::OSInfoResponse* out) {
  co_return co_await conn->Call("system.os_info", out);
}

TEST_F(ConnectionTest, TypedResults) {
  RawPeer peer;
  auto conn = Pair(peer);
  struct Case {
    std::string result;
    bool ok;
    protocol::OSInfoResponse want;
  };
  const protocol::OSInfoResponse before{"keep", "me", "as", 1};
  const Case cases[] = {
      {R"({"hostname":"node-7","os":"linux","arch":"amd64","cpus":16})",
       true,
       {"node-7", "linux", "amd64", 16}},
      {"null", true, before},
      // Strings are repaired as everywhere on the wire; only the keys given change.
      {"{\"hostname\":\"a\xff\",\"CPUS\":2,\"other\":[{\"x\":1}]}",
       true,
       {"a\xEF\xBF\xBD", "me", "as", 2}},
      {R"({"hostname":"h","host\u006eame":"escaped"})", true, {"escaped", "me", "as", 1}},
      {R"({"cpus":"many"})", false, before},
      {R"([1])", false, before},
  };
  for (const Case& c : cases) {
    protocol::OSInfoResponse got = before;
    auto f = asio::co_spawn(io_.Context(), CallOSInfo(conn, &got), asio::use_future);
    auto req = peer.ReadFrame();
    ASSERT_FALSE(req.err);
    auto id_start = req.value.find(':') + 1;
    std::string id = req.value.substr(id_start, req.value.find(',') - id_start);
    ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + id + R"(,"result":)" + c.result + "}")));
    ASSERT_TRUE(Ready(f));
    Error err = f.get();
    EXPECT_EQ(!err, c.ok) << c.result << " " << err.Text();
    if (c.result == R"({"cpus":"many"})") {
      EXPECT_EQ(err.Text(), R"(json: cannot unmarshal string into field "cpus" of type int64)");
    }
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.result;
    }
  }
  conn->Close();
  io_.Run(conn->WaitDisconnect());
}

TEST_F(ConnectionTest, PeerClosingFailsWaitingCallsQuietly) {
  RawPeer peer;
  auto conn = Pair(peer);
  ::testing::internal::CaptureStderr();
  auto f = StartCall(conn, "process.scan", "{}", nullptr);
  auto g = StartCall(conn, "process.scan", "{}", nullptr);
  // Both calls read, so that the close is an orderly end of stream: closing with
  // unread bytes would reset the connection, which is logged as a fault.
  ASSERT_FALSE(peer.ReadFrame().err);
  ASSERT_FALSE(peer.ReadFrame().err);
  peer.Close();
  ASSERT_TRUE(Ready(f));
  ASSERT_TRUE(Ready(g));
  EXPECT_TRUE(IsConnectionClosed(f.get()));
  EXPECT_TRUE(IsConnectionClosed(g.get()));
  io_.Run(conn->WaitDisconnect());
  EXPECT_TRUE(conn->Ended());
  // After the end, everything fails at once.
  EXPECT_TRUE(IsConnectionClosed(io_.Run(conn->CallRaw("x", std::nullopt, nullptr))));
  EXPECT_TRUE(IsConnectionClosed(io_.Run(conn->Reply(RpcId::Number(1), ""))));
  EXPECT_TRUE(IsConnectionClosed(io_.Run(conn->ReplyWithError(RpcId::Number(1), {1, "x", {}}))));
  // Waiting for the end after it happened returns at once.
  io_.Run(conn->WaitDisconnect());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConnectionTest, ProtocolErrorEndsWithOneStderrLine) {
  RawPeer peer;
  auto conn = Pair(peer);
  ::testing::internal::CaptureStderr();
  auto f = StartCall(conn, "a", std::nullopt, nullptr);
  ASSERT_FALSE(peer.ReadFrame().err);
  ASSERT_FALSE(peer.Write("Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(Ready(f));
  EXPECT_TRUE(IsConnectionClosed(f.get()));
  EXPECT_TRUE(peer.WaitClosed());
  io_.Run(conn->WaitDisconnect());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "rpc: protocol error, closing connection with 127.0.0.1:[0-9]+: "
                           "no Content-Length header found\n"));
}

TEST_F(ConnectionTest, CloseFromThisSide) {
  RawPeer peer;
  auto conn = Pair(peer);
  ::testing::internal::CaptureStderr();
  auto f = StartCall(conn, "a", std::nullopt, nullptr);
  ASSERT_FALSE(peer.ReadFrame().err);
  conn->Close();
  ASSERT_TRUE(Ready(f));
  EXPECT_TRUE(IsConnectionClosed(f.get()));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConnectionTest, WritesKeepFramesWholeAndInOrder) {
  RawPeer peer;
  auto conn = Pair(peer);
  std::string big(100000, 'x');
  auto a = asio::co_spawn(io_.Context(), conn->Notify("n", "\"" + big + "\""), asio::use_future);
  auto b = asio::co_spawn(io_.Context(), conn->WriteRaw(EncodeFrame("[2]")), asio::use_future);
  auto c = asio::co_spawn(io_.Context(), conn->Reply(RpcId::String("s"), "3"), asio::use_future);
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_FALSE(c.get());
  // The three senders run concurrently, so their order is open; each frame must arrive whole.
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto frame = peer.ReadFrame();
    ASSERT_FALSE(frame.err) << frame.err.Text();
    bodies.push_back(std::move(frame.value));
  }
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre(
                          R"({"jsonrpc":"2.0","method":"n","params":")" + big + "\"}", "[2]",
                          R"({"id":"s","result":3,"jsonrpc":"2.0"})"));
  conn->Close();
  io_.Run(conn->WaitDisconnect());
}

TEST_F(ConnectionTest, FramesLargerThanTheSendBufferArriveWholeAndInOrder) {
  RawPeer peer;
  auto conn = Pair(peer);
  // Far more than a socket takes at once: the rest waits for the peer to read.
  std::string big(8 << 20, 'y');
  auto a = asio::co_spawn(io_.Context(), conn->WriteRaw(EncodeFrame(big)), asio::use_future);
  auto b = asio::co_spawn(io_.Context(), conn->WriteRaw(EncodeFrame("[1]")), asio::use_future);
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    auto frame = peer.ReadFrame();
    ASSERT_FALSE(frame.err) << frame.err.Text();
    bodies.push_back(std::move(frame.value));
  }
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre(big, "[1]"));
  conn->Close();
  io_.Run(conn->WaitDisconnect());
}

TEST_F(ConnectionTest, FramesSentWholeBeforeAFailedWriteCountAsSent) {
  RawPeer peer;
  auto conn = Pair(peer);
  ::testing::internal::CaptureStderr();
  // A frame far larger than the socket takes holds the writer while three more
  // queue up behind it, in this order, to go out together in one write.
  const std::size_t big = 32 << 20;
  asio::strand<asio::io_context::executor_type> order(io_.Context().get_executor());
  auto plug =
      asio::co_spawn(order, conn->WriteRaw(EncodeFrame(std::string(big, 'p'))), asio::use_future);
  auto reply = asio::co_spawn(order, conn->Reply(RpcId::Number(7), "true"), asio::use_future);
  auto call = asio::co_spawn(order, conn->CallRaw("a", std::nullopt, nullptr), asio::use_future);
  auto cut =
      asio::co_spawn(order, conn->WriteRaw(EncodeFrame(std::string(big, 'c'))), asio::use_future);
  asio::post(order, asio::use_future).get();  // all four are queued

  auto first = peer.ReadFrame();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value.size(), big);
  EXPECT_FALSE(plug.get());
  auto second = peer.ReadFrame();
  auto third = peer.ReadFrame();
  ASSERT_FALSE(second.err || third.err);
  EXPECT_EQ(second.value, R"({"id":7,"result":true,"jsonrpc":"2.0"})");
  EXPECT_EQ(third.value, R"({"id":0,"jsonrpc":"2.0","method":"a"})");
  // The peer goes away in the middle of the last frame (closing with unread bytes resets).
  peer.Close();
  ASSERT_TRUE(Ready(cut));
  // Cut off by the peer: a write error, or the end of the connection when the reader
  // saw it first.
  Error cut_err = cut.get();
  EXPECT_TRUE(cut_err.Is(ErrorKind::kUnavailable) || cut_err.Is(ErrorKind::kClosed))
      << ErrorKindName(cut_err.Kind()) << ": " << cut_err.Text();
  ASSERT_TRUE(Ready(reply));
  EXPECT_FALSE(reply.get());
  // The call went out whole: it waits for its answer until the connection ends.
  ASSERT_TRUE(Ready(call));
  EXPECT_TRUE(IsConnectionClosed(call.get()));
  io_.Run(conn->WaitDisconnect());
  ::testing::internal::GetCapturedStderr();
}

// The id of a call as the peer read it.
std::string IdOf(const std::string& body) {
  auto start = body.find(':') + 1;
  return body.substr(start, body.find(',') - start);
}

// An agent that reads a call and never answers it, or answers another id, holds its
// caller only as long as the call timeout. The answer that comes late is ignored like
// any unknown id, and the connection goes on.
TEST_F(ConnectionTest, CallsEndAtTheirTimeout) {
  RawPeer peer;
  RpcConnection::Options options;
  options.call_timeout = std::chrono::milliseconds(300);
  auto conn = Pair(peer, nullptr, options);
  ::testing::internal::CaptureStderr();
  for (const bool wrong_id : {false, true}) {
    SCOPED_TRACE(wrong_id ? "answered with another id" : "never answered");
    auto f = StartCall(conn, "process.scan", R"({"rule":{}})", nullptr);
    auto req = peer.ReadFrame();
    ASSERT_FALSE(req.err) << req.err.Text();
    if (wrong_id) {
      ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":999,"result":{}})")));
    }
    ASSERT_TRUE(Ready(f));
    Error err = f.get();
    EXPECT_TRUE(IsCallTimeout(err)) << err.Text();
    EXPECT_EQ(err.Text(), "call timeout");
    // Too late: nobody waits for this id any more.
    ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + IdOf(req.value) + R"(,"result":{}})")));
  }
  // The connection still serves calls that are answered in time.
  boost::json::value got;
  auto f = StartCall(conn, "system.os_info", std::nullopt, &got);
  auto req = peer.ReadFrame();
  ASSERT_FALSE(req.err);
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + IdOf(req.value) + R"(,"result":{"cpus":1}})")));
  ASSERT_TRUE(Ready(f));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(boost::json::serialize(got), R"({"cpus":1})");
  EXPECT_FALSE(conn->Ended());
  conn->Close();
  io_.Run(conn->WaitDisconnect());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // Both late answers (ids 0 and 1) and the wrong id were ignored: the pending table
  // no longer held the calls that had timed out.
  EXPECT_THAT(stderr_text, HasSubstr("ignoring response 0 from"));
  EXPECT_THAT(stderr_text, HasSubstr("ignoring response 1 from"));
  EXPECT_THAT(stderr_text, HasSubstr("ignoring response 999 from"));
}

asio::awaitable<Error> CallOnStrand(std::shared_ptr<RpcConnection> conn) {
  co_return co_await conn->CallRaw("process.scan", R"({"rule":{}})", nullptr);
}

// A caller whose operation is cancelled (as the HTTP layer cancels a handler whose
// client went away) stops waiting at once, without a time limit, and its call leaves
// the pending table: the answer that comes afterwards is ignored.
TEST_F(ConnectionTest, CancelledCallsStopWaitingAndLeaveNothingBehind) {
  RawPeer peer;
  RpcConnection::Options options;
  options.call_timeout = std::chrono::milliseconds(0);  // no time limit
  auto conn = Pair(peer, nullptr, options);
  ::testing::internal::CaptureStderr();
  asio::strand<asio::io_context::executor_type> strand(io_.Context().get_executor());
  asio::cancellation_signal signal;
  auto f = asio::co_spawn(strand, CallOnStrand(conn),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  auto req = peer.ReadFrame();
  ASSERT_FALSE(req.err) << req.err.Text();
  EXPECT_TRUE(peer.Quiet());
  // Emitted where the caller runs, as Asio requires.
  std::promise<void> emitted;
  asio::post(strand, [&] {
    signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().get();
  ASSERT_TRUE(Ready(f));
  Error err = f.get();
  EXPECT_TRUE(IsCallCancelled(err)) << err.Text();
  EXPECT_EQ(err.Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(err.Text(), "call cancelled");
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + IdOf(req.value) + R"(,"result":{}})")));
  // The connection goes on: a call made after the late answer is answered, so the late
  // answer has been read by then.
  auto next = StartCall(conn, "b", std::nullopt, nullptr);
  auto req2 = peer.ReadFrame();
  ASSERT_FALSE(req2.err);
  ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + IdOf(req2.value) + R"(,"result":null})")));
  ASSERT_TRUE(Ready(next));
  EXPECT_FALSE(next.get());
  conn->Close();
  io_.Run(conn->WaitDisconnect());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ignoring response " + IdOf(req.value) + " from"));
}

// A frame announcing more than the frame limit ends the connection at once, with the
// standard-error line of a bad frame, before any of its body is sent.
TEST_F(ConnectionTest, FramesAboveTheLimitEndTheConnection) {
  struct Case {
    std::uint64_t limit;
    std::string length;
    bool ends;
  };
  const Case cases[] = {
      {1 << 20, "4294967295", true},
      {1024, "1025", true},
      {1024, "1024", false},
      {0, "4294967295", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " under " + std::to_string(c.limit));
    RawPeer peer;
    RpcConnection::Options options;
    options.max_frame_bytes = c.limit;
    auto conn = Pair(peer, nullptr, options);
    ::testing::internal::CaptureStderr();
    auto f = StartCall(conn, "a", std::nullopt, nullptr);
    ASSERT_FALSE(peer.ReadFrame().err);
    ASSERT_FALSE(peer.Write("Content-Length: " + c.length + "\r\n\r\n"));
    if (c.ends) {
      EXPECT_TRUE(peer.WaitClosed());
      ASSERT_TRUE(Ready(f));
      EXPECT_TRUE(IsConnectionClosed(f.get()));
      io_.Run(conn->WaitDisconnect());
      EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                  MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                               "rpc: protocol error, closing connection with "
                               "127.0.0.1:[0-9]+: frame of " +
                               c.length + " bytes exceeds the limit of " + std::to_string(c.limit) +
                               " bytes\n"));
    } else {
      EXPECT_TRUE(peer.Quiet());
      EXPECT_FALSE(conn->Ended());
      conn->Close();
      ASSERT_TRUE(Ready(f));
      EXPECT_TRUE(IsConnectionClosed(f.get()));
      io_.Run(conn->WaitDisconnect());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
  }
}

// Every way a call can fail carries its kind next to its text: the agent's error
// objects by their codes, answers that do not decode, silence past the time limit, and
// the end of the connection.
TEST_F(ConnectionTest, CallErrorsCarryTheirKind) {
  RawPeer peer;
  RpcConnection::Options options;
  options.call_timeout = std::chrono::milliseconds(300);
  auto conn = Pair(peer, nullptr, options);
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* answer;  // the member after the id; empty: no answer at all
    bool typed;          // made as a typed call (system.os_info) instead of a raw one
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {R"("error":{"code":-32601,"message":"method not found: x"})", false, ErrorKind::kNotFound,
       "rpc error -32601: method not found: x"},
      {R"("error":{"code":-32602,"message":"invalid params: y"})", false, ErrorKind::kInvalidInput,
       "rpc error -32602: invalid params: y"},
      {R"("error":{"code":-32700,"message":"parse error"})", false, ErrorKind::kProtocol,
       "rpc error -32700: parse error"},
      {R"("error":{"code":-32600,"message":"invalid request"})", false, ErrorKind::kProtocol,
       "rpc error -32600: invalid request"},
      {R"("error":{"code":-32603,"message":"internal error: z"})", false, ErrorKind::kInternal,
       "rpc error -32603: internal error: z"},
      {R"("error":{"code":7,"message":"own"})", true, ErrorKind::kInternal, "rpc error 7: own"},
      {R"("result":{"cpus":"many"})", true, ErrorKind::kProtocol,
       R"(json: cannot unmarshal string into field "cpus" of type int64)"},
      {R"("result":[1])", true, ErrorKind::kProtocol, ""},
      {"", false, ErrorKind::kTimeout, "call timeout"},
      {"", true, ErrorKind::kTimeout, "call timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.typed ? " typed" : " raw"));
    protocol::OSInfoResponse info;
    std::future<Error> f =
        c.typed ? asio::co_spawn(io_.Context(), CallOSInfo(conn, &info), asio::use_future)
                : StartCall(conn, "x", std::nullopt, nullptr);
    auto req = peer.ReadFrame();
    ASSERT_FALSE(req.err) << req.err.Text();
    if (*c.answer != '\0') {
      ASSERT_FALSE(peer.Write(EncodeFrame(R"({"id":)" + IdOf(req.value) + "," + c.answer + "}")));
    }
    ASSERT_TRUE(Ready(f));
    Error err = f.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Kind(), c.kind) << ErrorKindName(err.Kind()) << ": " << err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
  EXPECT_FALSE(conn->Ended());

  // The end of the connection: the call waiting then, and every one after it.
  auto waiting = StartCall(conn, "x", std::nullopt, nullptr);
  ASSERT_FALSE(peer.ReadFrame().err);
  peer.Close();
  ASSERT_TRUE(Ready(waiting));
  io_.Run(conn->WaitDisconnect());
  for (const Error& err : {waiting.get(), io_.Run(conn->CallRaw("x", std::nullopt, nullptr)),
                           io_.Run(conn->Reply(RpcId::Number(1), ""))}) {
    EXPECT_EQ(err.Kind(), ErrorKind::kClosed) << err.Text();
    EXPECT_EQ(err.Text(), "connection closed");
  }
  ::testing::internal::GetCapturedStderr();
}

// One of many concurrent callers: each call's answer must be its own.
asio::awaitable<int> EchoCaller(std::shared_ptr<RpcConnection> conn, int who, int rounds) {
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string params = R"({"who":)" + std::to_string(who) + R"(,"i":)" + std::to_string(i) + "}";
    boost::json::value got;
    Error err = co_await conn->CallRaw("test.echo", params, &got);
    // The agent echoes params re-encoded with sorted keys.
    std::string want = R"({"i":)" + std::to_string(i) + R"(,"who":)" + std::to_string(who) + "}";
    if (err || boost::json::serialize(got) != want) ++wrong;
  }
  co_return wrong;
}

TEST_F(ConnectionTest, ManyConcurrentCallersOnOneConnection) {
  auto agent = io_.Run(test::TestAgent::Dial("127.0.0.2", acceptor_.local_endpoint()));
  ASSERT_FALSE(agent.err) << agent.err.Text();
  agent.value->Script("test.echo", {test::AgentStep::EchoParams()});
  auto s = io_.Run(AcceptOne(acceptor_));
  auto conn = RpcConnection::Create(std::move(*s), nullptr);
  EXPECT_THAT(conn->RemoteAddress(), MatchesRegex("127\\.0\\.0\\.2:[0-9]+"));
  EXPECT_EQ(conn->RemoteAddress(), agent.value->LocalAddress());

  std::vector<std::future<int>> callers;
  for (int who = 0; who < 64; ++who) {
    callers.push_back(asio::co_spawn(io_.Context(), EchoCaller(conn, who, 20), asio::use_future));
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
  EXPECT_EQ(agent.value->ReceivedCount("test.echo"), 64u * 20u);
  agent.value->Close();
  io_.Run(conn->WaitDisconnect());
  io_.Run(agent.value->WaitDisconnect());
}

}  // namespace
}  // namespace morla::rpc
