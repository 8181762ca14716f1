// The workflow proxy's exchange end to end on loopback: a small front server
// that hands each connection and request head to ServeProxy as the HTTP session
// does, and small agents written here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "cli/server/proxy/exchange.h"
#include "cli/server/proxy/forwarding_client.h"
#include "cli/server/proxy/parsers.h"
#include "cli/server/proxy/target.h"
#include "cli/server/proxy/test_util.h"
#include "cli/server/proxy/timed_stream.h"
#include "pkg/logger/logger.h"

namespace morla::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Polls until `done` holds or a generous deadline passes.
template <class Fn>
bool Eventually(Fn done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// ---------------------------------------------------------------- the agent

struct AgentState {
  std::atomic<int> connections{0};
  std::atomic<int> closed{0};              // connections that ended
  std::atomic<std::size_t> body_bytes{0};  // body bytes of the current upload so far
  std::atomic<int> step{0};                // the test lets the agent go on
  std::mutex mu;
  std::vector<std::string> heads;  // every request head received, as text
  std::vector<std::string> bodies;
  std::vector<std::string>
      finals;  // each request's fields once its body was read (trailers merged)
  std::map<std::string, std::string> raw;  // answers for /workflows/raw/<key>, byte for byte

  std::string Head(std::size_t i) {
    std::lock_guard lock(mu);
    return i < heads.size() ? heads[i] : "";
  }
  std::string Final(std::size_t i) {
    std::lock_guard lock(mu);
    return i < finals.size() ? finals[i] : "";
  }
  std::size_t Requests() {
    std::lock_guard lock(mu);
    return heads.size();
  }
};

asio::awaitable<void> WaitStep(std::shared_ptr<AgentState> st, int step) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && st->step.load() < step; ++i) {
    t.expires_after(5ms);
    co_await t.async_wait(kTuple);
  }
}

asio::awaitable<bool> Send(tcp::socket& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
  co_return !ec;
}

std::string SimpleAnswer(unsigned status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: text/plain\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A large answer body that shows any byte lost, doubled or moved.
std::string BigBody(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}
constexpr std::size_t kBigSize = (3 << 20) + 17;

// One agent connection: answers by path.
asio::awaitable<void> AgentSession(tcp::socket s, std::shared_ptr<AgentState> st) {
  st->connections++;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, kTuple);
    if (ec) break;
    std::ostringstream head;
    head << p.get().base();
    const std::string target(p.get().target());
    {
      std::lock_guard lock(st->mu);
      st->heads.push_back(head.str());
    }
    st->body_bytes = 0;
    if (target == "/workflows/deaf") {
      // Reads nothing more and answers nothing, until the test lets it go.
      co_await WaitStep(st, 99);
      break;
    }
    if (target == "/workflows/early") {
      // Answers at once and reads nothing more, body or not.
      co_await Send(s, SimpleAnswer(200, "early"));
      char byte;
      co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
      break;
    }
    std::string body;
    std::vector<char> chunk(64 * 1024);
    while (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [rec, rn] = co_await bhttp::async_read_some(s, buf, p, kTuple);
      if (rec == bhttp::error::need_buffer) rec = {};
      std::size_t got = chunk.size() - p.get().body().size;
      st->body_bytes += got;
      if (body.size() < (1 << 20)) body.append(chunk.data(), got);
      if (rec) co_return;
    }
    std::ostringstream final_head;
    final_head << p.get().base();
    {
      std::lock_guard lock(st->mu);
      st->bodies.push_back(body);
      st->finals.push_back(final_head.str());
    }

    bool ok = true;
    if (target.starts_with("/workflows/status/")) {
      unsigned code = std::stoi(target.substr(18));
      ok = co_await Send(s, SimpleAnswer(code, "agent says " + std::to_string(code)));
    } else if (target == "/workflows/sse") {
      ok = co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      for (int i = 1; ok && i <= 3; ++i) {
        co_await WaitStep(st, i - 1);
        ok = co_await Send(s, "data: event " + std::to_string(i) + "\n\n");
      }
      break;  // the stream ends with the connection
    } else if (target == "/workflows/trailers") {
      ok = co_await Send(s,
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                         "\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc123\r\n\r\n");
    } else if (target == "/workflows/gzip") {
      std::string gz = testing::GzipForTest(std::string(100000, 'z') + "end");
      ok = co_await Send(s, SimpleAnswer(200, gz, "Content-Encoding: gzip\r\n"));
    } else if (target == "/workflows/upload") {
      ok = co_await Send(s, SimpleAnswer(200, "received " + std::to_string(st->body_bytes.load())));
    } else if (target == "/workflows/endless") {
      // An event stream that never ends: it stops when a write fails.
      ok = co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      asio::steady_timer t(co_await asio::this_coro::executor);
      const std::string event = "data: " + std::string(16 << 10, 't') + "\n\n";
      while (ok) {
        ok = co_await Send(s, event);
        t.expires_after(1ms);
        co_await t.async_wait(kTuple);
      }
      break;
    } else if (target == "/workflows/hang") {
      char byte;
      co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);  // until the proxy gives up
      break;
    } else if (target == "/workflows/broken") {
      co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten..");
      break;
    } else if (target == "/workflows/big" || target == "/workflows/big-paused" ||
               target == "/workflows/big-broken") {
      // Head and the first MiB, (a pause), then the rest; or the connection ends early.
      const std::string big = BigBody(kBigSize);
      ok = co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                                "\r\n\r\n" + big.substr(0, 1 << 20));
      if (target == "/workflows/big-broken") break;
      if (target == "/workflows/big-paused") co_await WaitStep(st, 1);
      if (ok) ok = co_await Send(s, big.substr(1 << 20));
    } else if (target == "/workflows/broken-chunked") {
      co_await Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
      break;
    } else if (target == "/workflows/closeafter") {
      co_await Send(s, SimpleAnswer(200, "bye"));
      break;  // says nothing about closing, then closes
    } else if (target == "/workflows/slow") {
      co_await WaitStep(st, 1);
      ok = co_await Send(s, SimpleAnswer(200, "slow"));
    } else if (target == "/workflows/ws") {
      ok = co_await Send(s,
                         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\n\r\nwelcome;");
      std::vector<char> data(4096);
      while (ok) {
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(data), kTuple);
        if (rec) break;
        ok = co_await Send(s, std::string(data.data(), rn));
      }
      break;
    } else if (target == "/workflows/ws-unnamed") {
      // Switches without naming the switch in Connection.
      ok = co_await Send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
      break;
    } else if (target == "/workflows/continue") {
      ok = co_await Send(s, "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
      if (ok) ok = co_await Send(s, SimpleAnswer(200, "after interim"));
    } else if (target.starts_with("/workflows/raw/")) {
      // The answer the test wrote out; the connection ends after it.
      std::string raw;
      {
        std::lock_guard lock(st->mu);
        raw = st->raw[target.substr(15)];
      }
      co_await Send(s, raw);
      break;
    } else if (target == "/workflows/head") {
      ok = co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n");
    } else {
      ok = co_await Send(s, SimpleAnswer(200, "ok " + target));
    }
    if (!ok) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
  st->closed++;
}

asio::awaitable<void> AgentAccept(std::shared_ptr<tcp::acceptor> acc,
                                  std::shared_ptr<AgentState> st) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), AgentSession(std::move(s), st), asio::detached);
  }
}

// ---------------------------------------------------------------- the front

struct Front {
  ForwardingClient* forwarder = nullptr;
  ProxyTarget target;
  ProxyLimits limits;
  std::mutex mu;
  std::vector<ProxyOutcome> outcomes;
};

// Runs on the session's strand (the limit's timer needs it).
asio::awaitable<void> LingeringClose(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  TimedSocket io(s, co_await asio::this_coro::executor, 1s, {});
  std::vector<char> sink(64 << 10);
  for (std::size_t total = 0; total < (4u << 20);) {
    auto [rec, n] = co_await io.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

asio::awaitable<void> FrontSession(tcp::socket s, std::shared_ptr<Front> f) {
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(1 << 20);
    head.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(s, buf, head, kTuple);
    if (ec) break;
    boost::system::error_code pec;
    tcp::endpoint peer = s.remote_endpoint(pec);
    // The connection moves into the exchange and comes back with the outcome.
    ClientSide<tcp::socket> client{std::move(s), std::move(buf), peer, {}};
    Served<tcp::socket> served = co_await ServeProxy(*f->forwarder, f->target, std::move(client),
                                                     std::move(head), f->limits);
    s = std::move(served.client.stream);
    buf = std::move(served.client.buffer);
    const ProxyOutcome out = served.outcome;
    {
      std::lock_guard lock(f->mu);
      f->outcomes.push_back(out);
    }
    if (!out.keep_alive) {
      // As the HTTP server does: stop sending, and take what the client still sends
      // for a moment, so that the close does not reset the answer away.
      co_await LingeringClose(s);
      break;
    }
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

asio::awaitable<void> FrontAccept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Front> f) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acc->get_executor()), FrontSession(std::move(s), f),
                   asio::detached);
  }
}

// ---------------------------------------------------------------- the client

// A blocking client with a receive timeout, so that a fault shows as a
// failure rather than a hung test.
class RawClient {
 public:
  // `receive_buffer` > 0 keeps the kernel's receive buffer that small, so that a
  // client that does not read holds up the sender soon.
  explicit RawClient(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset rather than an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads more bytes into the buffer; false on EOF, error or timeout.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buffered_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Everything up to and including `marker`; "" when it never comes.
  std::string ReadUntil(std::string_view marker) {
    for (;;) {
      auto at = buffered_.find(marker);
      if (at != std::string::npos) {
        std::string out = buffered_.substr(0, at + marker.size());
        buffered_.erase(0, at + marker.size());
        return out;
      }
      if (!Fill()) return "";
    }
  }
  // Exactly n bytes; fewer when the connection ends first.
  std::string ReadExactly(std::size_t n) {
    while (buffered_.size() < n && Fill()) {
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }
  // Everything until the server closes; `eof` tells whether it did close.
  std::string ReadToEnd(bool* eof) {
    while (Fill()) {
    }
    *eof = eof_;
    return std::exchange(buffered_, std::string());
  }

  struct Response {
    bool complete = false;
    unsigned status = 0;
    bhttp::fields fields;  // head and trailers
    std::string body;
    std::string Field(std::string_view name) const {
      auto it = fields.find(name);
      return it == fields.end() ? "" : std::string(it->value());
    }
  };
  Response Read(bool head_request = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.header_limit(2 << 20);
    p.body_limit(boost::none);
    p.eager(true);
    if (head_request) p.skip(true);
    Response r;
    for (;;) {
      if (!buffered_.empty()) {
        boost::system::error_code ec;
        std::size_t used = p.put(asio::buffer(buffered_), ec);
        buffered_.erase(0, used);
        if (ec && ec != bhttp::error::need_more) break;
        if (p.is_done()) break;
        if (used > 0 && !buffered_.empty()) continue;
      }
      if (!Fill()) {
        boost::system::error_code ec;
        if (eof_ && p.got_some()) p.put_eof(ec);
        break;
      }
    }
    r.complete = p.is_done();
    if (p.is_header_done()) {
      r.status = p.get().result_int();
      for (const auto& f : p.get()) r.fields.insert(f.name_string(), f.value());
      r.body = p.get().body();
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffered_;
};

// ---------------------------------------------------------------- fixture

class WorkflowExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = ::testing::TempDir() + "workflow_proxy_log_" + std::to_string(::getpid());
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    logger::Init({"info", log_fd_});
  }
  void TearDown() override {
    StopAll();
    logger::Init({"info", -1});
    ::close(log_fd_);
    ::unlink(log_path_.c_str());
  }

  // Starts the agent, the front and the io threads.
  void Start(ForwardingOptions options = {}, ProxySettings proxy = {},
             std::string agent_host = "127.0.0.1", int agent_port = -1) {
    forwarder_ = std::make_unique<ForwardingClient>(options, std::move(proxy));
    agent_ = std::make_shared<AgentState>();
    auto agent_acc =
        std::make_shared<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    agent_port_ = agent_acc->local_endpoint().port();
    acceptors_.push_back(agent_acc);
    asio::co_spawn(ioc_, AgentAccept(agent_acc, agent_), asio::detached);

    front_ = std::make_shared<Front>();
    front_->forwarder = forwarder_.get();
    front_->limits = limits_;
    front_->target = ParseProxyTarget(agent_host, agent_port < 0 ? agent_port_ : agent_port).value;
    auto front_acc =
        std::make_shared<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    front_port_ = front_acc->local_endpoint().port();
    acceptors_.push_back(front_acc);
    asio::co_spawn(ioc_, FrontAccept(front_acc, front_), asio::detached);

    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void StopAll() {
    asio::post(ioc_, [this] {
      for (auto& a : acceptors_) a->close();
    });
    work_.reset();
    // Sessions may still hold sockets; stopping the loop ends them.
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    forwarder_.reset();
  }

  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int CountInLog(std::string_view what) {
    std::string log = Log();
    int n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  std::vector<ProxyOutcome> Outcomes() {
    std::lock_guard lock(front_->mu);
    return front_->outcomes;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::unique_ptr<ForwardingClient> forwarder_;
  ProxyLimits limits_;  // for the front; set before Start
  std::shared_ptr<AgentState> agent_;
  std::shared_ptr<Front> front_;
  unsigned short agent_port_ = 0;
  unsigned short front_port_ = 0;
  std::string log_path_;
  int log_fd_ = -1;
};

bool HasLine(const std::string& head, std::string_view line) {
  return head.find(std::string(line) + "\r\n") != std::string::npos;
}

TEST_F(WorkflowExchangeTest, RequestReachesTheAgentRewritten) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /workflows/runs/7?limit=5 HTTP/1.1\r\nHost: front.example\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok /workflows/runs/7?limit=5");

  ASSERT_TRUE(
      c.Send("GET /workflows/a%2Fb%20c?q=%41 HTTP/1.1\r\nHost: x\r\n"
             "Connection: keep-alive, X-Private\r\nX-Private: secret\r\nX-Public: 1\r\n"
             "X-Forwarded-For: 203.0.113.9\r\nTe: trailers\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "ok /workflows/a%2Fb%20c?q=%41");

  std::string first = agent_->Head(0), second = agent_->Head(1);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent_port_);
  EXPECT_TRUE(first.starts_with("GET /workflows/runs/7?limit=5 HTTP/1.1\r\n")) << first;
  EXPECT_TRUE(HasLine(first, host)) << first;
  EXPECT_TRUE(HasLine(first, "X-Forwarded-For: 127.0.0.1")) << first;
  EXPECT_TRUE(HasLine(first, "Accept-Encoding: gzip")) << first;
  EXPECT_EQ(first.find("User-Agent"), std::string::npos) << first;
  EXPECT_TRUE(second.starts_with("GET /workflows/a%2Fb%20c?q=%41 HTTP/1.1\r\n")) << second;
  EXPECT_TRUE(HasLine(second, host)) << second;
  EXPECT_TRUE(HasLine(second, "X-Forwarded-For: 203.0.113.9, 127.0.0.1")) << second;
  EXPECT_TRUE(HasLine(second, "X-Public: 1")) << second;
  EXPECT_TRUE(HasLine(second, "Te: trailers")) << second;
  EXPECT_EQ(second.find("X-Private"), std::string::npos) << second;
  EXPECT_EQ(second.find("Connection"), std::string::npos) << second;
  // Both requests went over one pooled agent connection.
  EXPECT_EQ(agent_->connections.load(), 1);
}

TEST_F(WorkflowExchangeTest, ErrorStatusesPassUnchanged) {
  Start();
  RawClient c(front_port_);
  for (unsigned code : {404u, 500u, 418u, 299u}) {
    ASSERT_TRUE(
        c.Send("GET /workflows/status/" + std::to_string(code) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.complete) << code;
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, "agent says " + std::to_string(code));
    EXPECT_EQ(r.Field("Content-Type"), "text/plain");
    EXPECT_EQ(r.Field("Content-Length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(CountInLog("proxy error"), 0);
}

TEST_F(WorkflowExchangeTest, AgentDownGives502AndOneRecordPerRequest) {
  // A port that was just free: nothing listens there.
  // A bound port that does not listen: connecting is refused.
  tcp::socket probe(ioc_);
  probe.open(tcp::v4());
  probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int dead_port = probe.local_endpoint().port();
  Start({}, {}, "127.0.0.1", dead_port);
  RawClient c(front_port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("POST /workflows/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    auto r = c.Read();
    ASSERT_TRUE(r.complete) << "request " << i << "\n" << Log();
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Field("Content-Length"), "0");
    // The unsent body was read and dropped, so the connection serves the next request.
    EXPECT_EQ(r.Field("Connection"), "");
  }
  EXPECT_EQ(CountInLog("proxy error: dial tcp 127.0.0.1:" + std::to_string(dead_port)), 3) << Log();
}

TEST_F(WorkflowExchangeTest, UnsetAgentAddressGives502) {
  Start({}, {}, "", 0);
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(CountInLog("proxy error: "), 1);
}

TEST_F(WorkflowExchangeTest, EventStreamArrivesEventByEvent) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(
      c.Send("GET /workflows/sse HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  for (int i = 1; i <= 3; ++i) {
    // The agent sends event i+1 only after the test saw event i.
    std::string got = c.ReadUntil("data: event " + std::to_string(i) + "\n\n");
    ASSERT_FALSE(got.empty()) << "event " << i << " did not arrive";
    agent_->step = i;
  }
  EXPECT_FALSE(c.ReadUntil("0\r\n\r\n").empty());
}

TEST_F(WorkflowExchangeTest, ChunkedAnswerWithTrailers) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/trailers HTTP/1.1\r\nHost: x\r\nTe: trailers\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.Field("Trailer"), "X-Checksum");
  EXPECT_EQ(r.Field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Field("X-Checksum"), "abc123");

  // An HTTP/1.0 client cannot take chunks: the body ends with the connection.
  RawClient old(front_port_);
  ASSERT_TRUE(old.Send("GET /workflows/trailers HTTP/1.0\r\nHost: x\r\n\r\n"));
  bool eof = false;
  std::string all = old.ReadToEnd(&eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(all.ends_with("\r\n\r\nhello world")) << all;
  EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
}

TEST_F(WorkflowExchangeTest, GzipDecodedOnlyForClientsThatDidNotAsk) {
  Start();
  const std::string plain = std::string(100000, 'z') + "end";
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/gzip HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, plain);
  EXPECT_EQ(r.Field("Content-Encoding"), "");
  EXPECT_EQ(r.Field("Content-Length"), "");

  ASSERT_TRUE(
      c.Send("GET /workflows/gzip HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, testing::GzipForTest(plain));
  EXPECT_EQ(r.Field("Content-Encoding"), "gzip");
  EXPECT_TRUE(HasLine(agent_->Head(1), "Accept-Encoding: gzip, br"));
}

TEST_F(WorkflowExchangeTest, UpgradeCopiesBytesBothWays) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(
      c.Send("GET /workflows/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
             "Upgrade: websocket\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("welcome;"), "welcome;");
  for (const std::string& msg : std::vector<std::string>{"one", "two", std::string(50000, 'x')}) {
    ASSERT_TRUE(c.Send(msg));
    EXPECT_EQ(c.ReadExactly(msg.size()), msg);
  }
  std::string agent_head = agent_->Head(0);
  EXPECT_TRUE(HasLine(agent_head, "Connection: Upgrade")) << agent_head;
  EXPECT_TRUE(HasLine(agent_head, "Upgrade: websocket")) << agent_head;
  // Closing the client ends the agent's side too.
  c.Close();
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
}

TEST_F(WorkflowExchangeTest, SwitchOtherThanRequestedIsRefused) {
  struct Case {
    std::string request;
    std::string logged;  // as the log line quotes it
  };
  const Case cases[] = {
      {"GET /workflows/ws HTTP/1.1\r\nHost: x\r\n\r\n",
       R"(proxy error: backend tried to switch protocol \"websocket\" when \"\" was requested)"},
      {"GET /workflows/ws-unnamed HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n",
       R"(proxy error: backend tried to switch protocol \"\" when \"websocket\" was requested)"},
  };
  Start();
  for (const Case& c : cases) {
    RawClient client(front_port_);
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    EXPECT_EQ(r.status, 502u) << c.request;
    EXPECT_TRUE(r.body.empty()) << c.request;
    EXPECT_EQ(CountInLog(c.logged), 1) << Log();
  }
}

TEST_F(WorkflowExchangeTest, LargeUploadIsStreamed) {
  Start();
  const std::size_t total = 32 << 20;
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("POST /workflows/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(total) + "\r\n\r\n"));
  std::string piece(1 << 20, 'u');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.Send(piece));
  // The agent has part of the body while most of it is not even sent yet.
  EXPECT_TRUE(Eventually([&] { return agent_->body_bytes.load() >= (4u << 20); }))
      << agent_->body_bytes.load();
  for (std::size_t sent = 8 << 20; sent < total; sent += piece.size()) ASSERT_TRUE(c.Send(piece));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "received " + std::to_string(total));
  EXPECT_TRUE(HasLine(agent_->Head(0), "Content-Length: " + std::to_string(total)));

  // A chunked upload goes on chunked, trailers included.
  ASSERT_TRUE(
      c.Send("POST /workflows/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             "Trailer: X-Sum\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "received 7");
  std::string head = agent_->Head(1);
  EXPECT_TRUE(HasLine(head, "Transfer-Encoding: chunked")) << head;
  EXPECT_TRUE(HasLine(head, "Trailer: X-Sum")) << head;
  // The trailer came after the body; the agent's parser merges it into the fields.
  EXPECT_TRUE(HasLine(agent_->Final(1), "X-Sum: 7")) << agent_->Final(1);
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(agent_->bodies.back(), "abcdefg");
}

TEST_F(WorkflowExchangeTest, ExpectContinueAndInterimAnswers) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(
      c.Send("PUT /workflows/continue HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "after interim");
  EXPECT_EQ(r.Field("X-Interim"), "");  // the agent's 100 was held back
}

TEST_F(WorkflowExchangeTest, HeadAnswerKeepsTheConnection) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("HEAD /workflows/head HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read(true);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.Field("Content-Length"), "42");
  EXPECT_EQ(agent_->Head(0).find("Accept-Encoding"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /workflows/next HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.Read();
  EXPECT_EQ(r.body, "ok /workflows/next");
}

// An answer that comes while the request body is still arriving cannot leave the
// connection open for another request: it says so, and the connection closes after it.
TEST_F(WorkflowExchangeTest, AnswerBeforeTheWholeBodySaysTheConnectionCloses) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("POST /workflows/early HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(1000, 'b')));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "early");
  EXPECT_EQ(r.Field("Connection"), "close");
  bool eof = false;
  c.ReadToEnd(&eof);
  EXPECT_TRUE(eof);

  // A request read whole keeps the connection, also when the agent read none of it.
  RawClient k(front_port_);
  ASSERT_TRUE(
      k.Send("POST /workflows/early HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  r = k.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.Field("Connection"), "");
  ASSERT_TRUE(k.Send("GET /workflows/next HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = k.Read();
  EXPECT_EQ(r.body, "ok /workflows/next");
}

TEST_F(WorkflowExchangeTest, BrokenAnswerEndsIncomplete) {
  Start();
  for (std::string path : {"/workflows/broken", "/workflows/broken-chunked"}) {
    RawClient c(front_port_);
    ASSERT_TRUE(
        c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n"));
    auto r = c.Read();
    EXPECT_FALSE(r.complete) << path;
    EXPECT_EQ(r.status, 200u) << path;
  }
  auto outcomes = Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    EXPECT_FALSE(o.keep_alive);
    EXPECT_NE(o.abort_error, "");
  }
}

TEST_F(WorkflowExchangeTest, LargeAnswersPassByteForByte) {
  Start();
  const std::string expected = BigBody(kBigSize);
  RawClient c(front_port_);
  for (std::string path : {"/workflows/big", "/workflows/big-paused", "/workflows/big"}) {
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (path == "/workflows/big-paused") {
      // The first MiB reaches the client before the agent sends the rest.
      std::string head = c.ReadUntil("\r\n\r\n");
      EXPECT_TRUE(HasLine(head, "Content-Length: " + std::to_string(kBigSize))) << head;
      std::string first = c.ReadExactly(1 << 20);
      EXPECT_TRUE(first == expected.substr(0, 1 << 20));
      agent_->step = 1;
      std::string rest = c.ReadExactly(kBigSize - (1 << 20));
      EXPECT_TRUE(rest == expected.substr(1 << 20));
      continue;
    }
    auto r = c.Read();
    ASSERT_TRUE(r.complete) << path;
    EXPECT_EQ(r.body.size(), kBigSize);
    EXPECT_TRUE(r.body == expected) << path;
  }
  // One agent connection served all three: each went back to the pool.
  EXPECT_EQ(agent_->connections.load(), 1);
  for (const auto& o : Outcomes()) EXPECT_TRUE(o.keep_alive);

  RawClient broken(front_port_);
  ASSERT_TRUE(broken.Send("GET /workflows/big-broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = broken.Read();
  EXPECT_FALSE(r.complete);
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 4; }));
  EXPECT_FALSE(Outcomes()[3].keep_alive);
  EXPECT_EQ(Outcomes()[3].abort_error, "read answer body: unexpected EOF");
}

TEST_F(WorkflowExchangeTest, ClientLeavingMidAnswerClosesTheAgentConnection) {
  Start();
  {
    RawClient c(front_port_);
    ASSERT_TRUE(c.Send("GET /workflows/big-paused HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadUntil("\r\n\r\n"), "");
    EXPECT_EQ(c.ReadExactly(1000).size(), 1000u);
  }
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 1; }));
  EXPECT_FALSE(Outcomes()[0].keep_alive);
  EXPECT_EQ(Outcomes()[0].abort_error, "write answer body: client connection lost");
  agent_->step = 1;
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
  EXPECT_EQ(forwarder_->IdleCount(), 0u);

  RawClient next(front_port_);
  ASSERT_TRUE(next.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "ok /workflows/n");
}

TEST_F(WorkflowExchangeTest, ClientLeavingCancelsTheExchange) {
  Start();
  {
    RawClient c(front_port_);
    ASSERT_TRUE(c.Send("GET /workflows/hang HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return agent_->Requests() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return CountInLog("proxy error: client closed the connection") == 1;
  })) << Log();
}

TEST_F(WorkflowExchangeTest, PooledConnectionsAreReusedAndCapped) {
  Start();
  for (int i = 0; i < 10; ++i) {
    RawClient c(front_port_);
    ASSERT_TRUE(c.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200u);
  }
  EXPECT_EQ(agent_->connections.load(), 1);

  // Three at once need three connections; two stay idle afterwards.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(front_port_));
    ASSERT_TRUE(clients.back()->Send("GET /workflows/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return agent_->Requests() == 13; }));
  agent_->step = 1;
  for (auto& c : clients) EXPECT_EQ(c->Read().body, "slow");
  EXPECT_EQ(agent_->connections.load(), 3);
  EXPECT_TRUE(Eventually([&] { return forwarder_->IdleCount() == 2; }));
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
}

TEST_F(WorkflowExchangeTest, IdleConnectionsCloseAfterTheTimeout) {
  ForwardingOptions options;
  options.idle_timeout = 200ms;
  Start(options);
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 200u);
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
  EXPECT_EQ(forwarder_->IdleCount(), 0u);
}

// Stop closes the idle connections and keeps none afterwards; requests are still
// forwarded, each on a connection of its own.
TEST_F(WorkflowExchangeTest, StopClosesTheIdlePool) {
  Start();
  for (int round = 0; round < 2; ++round) {
    RawClient c(front_port_);
    ASSERT_TRUE(c.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200u);
    if (round == 0) {
      ASSERT_TRUE(Eventually([&] { return forwarder_->IdleCount() == 1; }));
      forwarder_->Stop();
      EXPECT_EQ(forwarder_->IdleCount(), 0u);
      EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
    }
  }
  EXPECT_EQ(agent_->connections.load(), 2);
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 2; }));
  EXPECT_EQ(forwarder_->IdleCount(), 0u);
}

TEST_F(WorkflowExchangeTest, ConnectionClosedByTheAgentIsNotReused) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/closeafter HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "bye");
  ASSERT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("DELETE /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 200u);
  }
  EXPECT_EQ(agent_->connections.load(), 2);
}

TEST_F(WorkflowExchangeTest, GoesThroughTheEnvironmentProxy) {
  // The "proxy" is the test agent: it records the absolute-form request.
  // Start() binds the agent first; point the proxy at it after the fact.
  Start({}, {}, "agent.remote", 8080);
  forwarder_ = std::make_unique<ForwardingClient>(
      ForwardingOptions{},
      ProxySettings("http://user:pw@127.0.0.1:" + std::to_string(agent_port_), "other.example"));
  front_->forwarder = forwarder_.get();

  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/p?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 200u);
  std::string head = agent_->Head(0);
  EXPECT_TRUE(head.starts_with("GET http://agent.remote:8080/workflows/p?x=1 HTTP/1.1\r\n"))
      << head;
  EXPECT_TRUE(HasLine(head, "Host: agent.remote:8080")) << head;
  EXPECT_TRUE(HasLine(head, "Proxy-Authorization: Basic dXNlcjpwdw==")) << head;
}

// Beast's field list throws on a name or value of 64 KiB or more. An agent's answer
// with one, in its head, an interim head or its trailers, must not take the process
// down: it is refused (502 before the answer, a cut answer after its head).
TEST_F(WorkflowExchangeTest, OversizedAnswerFieldsAreRefused) {
  const std::string big(70000, 'v');
  const std::string largest(kMaxFieldBytes, 'v');
  struct Case {
    std::string key;
    std::string answer;
    unsigned status;
    bool complete;
  };
  const Case cases[] = {
      {"value", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok", 502, true},
      {"name",
       "HTTP/1.1 200 OK\r\n" + std::string(70000, 'N') + ": v\r\nContent-Length: 2\r\n\r\nok", 502,
       true},
      {"interim",
       "HTTP/1.1 103 Early Hints\r\nLink: " + big +
           "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       502, true},
      {"trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: " + big +
           "\r\n\r\n",
       200, false},
      {"largest", "HTTP/1.1 200 OK\r\nX-Big: " + largest + "\r\nContent-Length: 2\r\n\r\nok", 200,
       true},
  };
  Start();
  {
    std::lock_guard lock(agent_->mu);
    for (const Case& c : cases) agent_->raw[c.key] = c.answer;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RawClient client(front_port_);
    ASSERT_TRUE(client.Send("GET /workflows/raw/" + c.key +
                            " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n"));
    auto r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.complete, c.complete);
    if (c.status == 502) {
      EXPECT_EQ(r.body, "");
    }
    if (c.key == "largest") {
      EXPECT_EQ(r.Field("X-Big"), largest);
    }
    // The front serves on.
    RawClient next(front_port_);
    ASSERT_TRUE(next.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(next.Read().body, "ok /workflows/n");
  }
  EXPECT_EQ(CountInLog("proxy error: read response: header limit exceeded"), 3) << Log();
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 2 * std::size(cases); }));
  // The cut answer's outcome may be recorded after the next request's: look it up.
  const auto outcomes = Outcomes();
  EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                          [](const auto& o) {
                            return o.abort_error == "read answer body: header limit exceeded";
                          }),
            1);
}

// Several Trailer lines whose names joined are longer than one field can hold are
// announced to the client on one line all the same.
TEST_F(WorkflowExchangeTest, LongTrailerAnnouncementPasses) {
  const std::string a(40000, 'a'), b(40000, 'b');
  Start();
  {
    std::lock_guard lock(agent_->mu);
    agent_->raw["announce"] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: " + a +
                              "\r\nTrailer: " + b + "\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  }
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/raw/announce HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 100);
  EXPECT_TRUE(HasLine(head, "Trailer: " + a + ", " + b));
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "2\r\nok\r\n0\r\n\r\n");
}

// The same limit holds for what the proxy parses of the client's request: its
// trailers, and the X-Forwarded-For line it builds from the client's lines.
TEST_F(WorkflowExchangeTest, OversizedRequestFieldsAreRefused) {
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(
      c.Send("POST /workflows/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\nX-Sum: " +
             std::string(70000, 's') + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 431u);
  EXPECT_EQ(r.Field("Connection"), "close");

  RawClient x(front_port_);
  const std::string part(40000, '1');
  ASSERT_TRUE(x.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + part +
                     "\r\nX-Forwarded-For: " + part + "\r\n\r\n"));
  r = x.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 431u);
  EXPECT_EQ(agent_->Requests(), 1u);  // the upload's head only

  RawClient next(front_port_);
  ASSERT_TRUE(next.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "ok /workflows/n");
}

// A body whose end the proxy cannot tell is never forwarded: with any transfer
// coding but a single final chunked it would go out with no body, and its bytes
// would be read as the client's next request.
TEST_F(WorkflowExchangeTest, UnknownTransferCodingsAreRefused) {
  struct Case {
    std::string coding;
    unsigned status;
  };
  const Case cases[] = {
      {"xchunked", 501},          {"identity", 501},         {"gzip, chunked", 501},
      {"chunked, identity", 400}, {"chunked, chunked", 400},
  };
  const std::string smuggled = "GET /workflows/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    RawClient client(front_port_);
    ASSERT_TRUE(client.Send("POST /workflows/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                            c.coding + "\r\n\r\n" + smuggled));
    auto r = client.Read();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Field("Connection"), "close");
    bool eof = false;
    EXPECT_EQ(client.ReadToEnd(&eof), "");  // no second answer
    EXPECT_TRUE(eof);
  }
  EXPECT_EQ(agent_->Requests(), 0u);
  auto outcomes = Outcomes();
  ASSERT_EQ(outcomes.size(), std::size(cases));
  EXPECT_EQ(outcomes[0].client_error, "transfer coding not implemented: xchunked");
}

TEST_F(WorkflowExchangeTest, DotSegmentsAreRemovedOrRefused) {
  struct Case {
    std::string target;
    std::string forwarded;  // empty: refused with 400
  };
  const Case cases[] = {
      {"/workflows/a/../b?x=../y", "/workflows/b?x=../y"},
      {"/workflows/a/%2E/b/%2e%2e/c", "/workflows/a/c"},
      {"/workflows/../api/clusters", ""},
      {"/workflows/%2e%2e/api/clusters", ""},
      {"/workflows/x/..%2f..%2fapi", ""},
      {"/workflows/..\\api", ""},
  };
  Start();
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(front_port_);
    ASSERT_TRUE(client.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r.complete);
    if (c.forwarded.empty()) {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, "400 Bad Request");
      continue;
    }
    EXPECT_EQ(r.body, "ok " + c.forwarded);
    EXPECT_TRUE(agent_->Head(forwarded++).starts_with("GET " + c.forwarded + " HTTP/1.1\r\n"));
  }
  EXPECT_EQ(agent_->Requests(), forwarded);
}

// A listener whose accept queue is full drops further connection attempts, so
// that connecting to it waits until a limit.
TEST_F(WorkflowExchangeTest, ConnectTimeoutGives504) {
  tcp::acceptor full(ioc_);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  const auto port = full.local_endpoint().port();
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  limits_.connect = 1s;
  Start({}, {}, "127.0.0.1", port);
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Field("Connection"), "");  // the client's connection stays
  EXPECT_EQ(CountInLog("proxy error: dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout"),
            1)
      << Log();
  for (int fd : fillers) ::close(fd);
}

// An agent that does not answer, or stops in the middle of its answer, is given up
// after the read limit: 504 before the answer, a cut answer after its head.
TEST_F(WorkflowExchangeTest, AgentReadTimeout) {
  limits_.agent_read = 1s;
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send("GET /workflows/hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(CountInLog("proxy error: read response: i/o timeout"), 1) << Log();
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));

  // The same connection goes on; an answer whose body stalls is cut.
  for (std::string path : {"/workflows/sse", "/workflows/big-paused"}) {
    SCOPED_TRACE(path);
    RawClient s(front_port_);
    ASSERT_TRUE(s.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    r = s.Read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.complete);
  }
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 3; }));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(Outcomes()[i].abort_error, "read answer body: i/o timeout");
  }
  EXPECT_EQ(forwarder_->IdleCount(), 0u);
}

// An agent that takes no more of the request body is given up after the send limit.
TEST_F(WorkflowExchangeTest, AgentSendTimeout) {
  limits_.agent_send = 1s;
  Start();
  RawClient c(front_port_);
  const std::size_t total = 256 << 20;
  ASSERT_TRUE(c.Send("POST /workflows/deaf HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(total) + "\r\n\r\n"));
  std::thread sender([&c, total] {
    const std::string piece(1 << 20, 'd');
    for (std::size_t sent = 0; sent < total && c.Send(piece); sent += piece.size()) {
    }
  });
  auto r = c.Read();
  sender.join();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.Field("Connection"), "close");
  EXPECT_EQ(CountInLog("proxy error: write request body: i/o timeout"), 1) << Log();
  agent_->step = 99;
}

// A client that stops sending its body gets 408; one that stops taking the answer
// has it cut. Either way the agent's connection is closed.
TEST_F(WorkflowExchangeTest, ClientTimeouts) {
  limits_.client_body = 1s;
  limits_.client_send = 1s;
  Start();
  RawClient c(front_port_);
  ASSERT_TRUE(c.Send(
      "POST /workflows/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nten bytes."));
  auto r = c.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 408u);
  EXPECT_EQ(r.Field("Connection"), "close");
  EXPECT_EQ(CountInLog("proxy error: read request body: i/o timeout"), 1) << Log();
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 1; }));
  EXPECT_EQ(Outcomes()[0].client_error, "read request body: i/o timeout");

  RawClient deaf(front_port_, 4096);
  ASSERT_TRUE(deaf.Send("GET /workflows/endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return Outcomes().size() == 2; }, 30s));
  EXPECT_EQ(Outcomes()[1].abort_error, "write answer body: i/o timeout");
  EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == 1; }));
  EXPECT_EQ(forwarder_->IdleCount(), 0u);
}

// A client that goes away while the agent works on its request, or while the
// answer streams, ends the exchange: the agent's connection is closed, not pooled.
TEST_F(WorkflowExchangeTest, ClientLeavingClosesTheAgentConnection) {
  struct Case {
    std::string name;
    std::string request;
    bool reset;        // leaves with a reset rather than an orderly close
    bool read_answer;  // reads part of the answer first
  };
  const Case cases[] = {
      {"waiting", "GET /workflows/hang HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
      {"waiting after a body",
       "POST /workflows/hang HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", false, false},
      {"waiting with a request pipelined",
       "GET /workflows/hang HTTP/1.1\r\nHost: x\r\n\r\nGET /workflows/n HTTP/1.1\r\nHost: "
       "x\r\n\r\n",
       true, false},
      {"streaming", "GET /workflows/endless HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
  };
  Start();
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(front_port_);
      ASSERT_TRUE(client.Send(c.request));
      if (c.read_answer) {
        EXPECT_NE(client.ReadUntil("\r\n\r\n"), "");
        EXPECT_EQ(client.ReadExactly(100000).size(), 100000u);
      } else {
        ASSERT_TRUE(Eventually([&] { return agent_->Requests() == std::size_t(ended + 1); }));
      }
      if (c.reset) client.Reset();
    }
    ++ended;
    EXPECT_TRUE(Eventually([&] { return agent_->closed.load() == ended; })) << Log();
    EXPECT_TRUE(Eventually([&] { return Outcomes().size() == std::size_t(ended); }));
    EXPECT_FALSE(Outcomes().back().keep_alive);
    EXPECT_EQ(forwarder_->IdleCount(), 0u);
  }
  RawClient next(front_port_);
  ASSERT_TRUE(next.Send("GET /workflows/n HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "ok /workflows/n");
}

asio::awaitable<void> Trickle(tcp::socket s, int count, std::chrono::milliseconds every) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    t.expires_after(every);
    co_await t.async_wait(kTuple);
    if (!co_await Send(s, "x")) co_return;
  }
  // Then silence, until the reader gives up.
  char byte;
  co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
}

struct TrickleResult {
  int bytes = 0;
  boost::system::error_code last;
};

asio::awaitable<void> ReadTrickle(tcp::socket& s, std::shared_ptr<TrickleResult> out) {
  TimedSocket io(s, co_await asio::this_coro::executor, 1s, {});
  for (;;) {
    char byte;
    auto [ec, n] = co_await io.async_read_some(asio::buffer(&byte, 1), kTuple);
    out->bytes += static_cast<int>(n);
    if (ec) {
      out->last = ec;
      break;
    }
  }
  boost::system::error_code ignored;
  s.close(ignored);  // ends the writer too
}

// The read limit is "between two reads": a peer that sends a byte every 100 ms
// for longer than the limit is read whole; its silence then ends the read with
// timed_out.
TEST(TimedSocketTest, ReadLimitIsBetweenReads) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket reader(ioc);
  reader.connect(acc.local_endpoint());
  tcp::socket writer = acc.accept();
  auto result = std::make_shared<TrickleResult>();
  auto strand = asio::make_strand(ioc);
  asio::co_spawn(ioc, Trickle(std::move(writer), 15, 100ms), asio::detached);
  asio::co_spawn(strand, ReadTrickle(reader, result), asio::detached);
  ioc.run_for(20s);
  EXPECT_EQ(result->bytes, 15);
  EXPECT_EQ(result->last, asio::error::timed_out) << result->last.message();
}

}  // namespace
}  // namespace morla::proxy
