#include "pkg/rpc/connection.h"

#include <unistd.h>

#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pkg/logger/logger.h"
#include "pkg/logger/write.h"
#include "pkg/rpc/address.h"
#include "pkg/rpc/decode.h"
#include "pkg/rpc/encode.h"
#include "pkg/rpc/frame.h"

namespace morla::rpc {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames gathered into one write.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 1 << 20;
// The JSON-RPC codes of a message the peer could not read.
constexpr std::int64_t kCodeParseError = -32700;
constexpr std::int64_t kCodeInvalidRequest = -32600;

// One line straight to standard error with the date prefix, in one write. A line
// that cannot be put together (out of memory) is dropped.
void StderrLine(const std::string& text) noexcept {
  try {
    logger::WriteWhole(STDERR_FILENO, logger::StdDateTime() + " " + text + "\n");
  } catch (const std::exception&) {
  }
}

// Peer text in a line of standard error: its start only, however long it is.
std::string Clipped(std::string text) {
  constexpr std::size_t kLimit = 256;
  if (text.size() > kLimit) {
    text.resize(kLimit);
    text += "...";
  }
  return text;
}

// Writes what the socket takes without waiting, drops it from `buffers` and returns
// its size. A full send buffer is not an error: what is left stays in `buffers`.
std::size_t WriteNow(asio::ip::tcp::socket& socket, std::vector<asio::const_buffer>& buffers,
                     boost::system::error_code& ec) {
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) {
      ec = {};
      return 0;  // the asynchronous write does it all
    }
  }
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) return 0;
  const std::size_t written = sent;
  auto it = buffers.begin();
  while (it != buffers.end() && sent >= it->size()) {
    sent -= it->size();
    ++it;
  }
  buffers.erase(buffers.begin(), it);
  if (!buffers.empty()) buffers.front() += sent;
  return written;
}

}  // namespace

Error ConnectionClosedError() {
  return Error(ErrorKind::kClosed, std::string(kConnectionClosedText));
}

Error CallTimeoutError() { return Error(ErrorKind::kTimeout, std::string(kCallTimeoutText)); }

Error CallCancelledError() { return Error(ErrorKind::kCancelled, std::string(kCallCancelledText)); }

bool IsConnectionClosed(const Error& err) { return err.Is(ErrorKind::kClosed); }

bool IsCallTimeout(const Error& err) { return err.Is(ErrorKind::kTimeout); }

bool IsCallCancelled(const Error& err) { return err.Is(ErrorKind::kCancelled); }

ErrorKind RpcErrorKind(std::int64_t code) {
  switch (code) {
    case kCodeParseError:
    case kCodeInvalidRequest:
      return ErrorKind::kProtocol;
    case kCodeMethodNotFound:
      return ErrorKind::kNotFound;
    case kCodeInvalidParams:
      return ErrorKind::kInvalidInput;
    default:
      return ErrorKind::kInternal;
  }
}

Error RpcCallError(const RpcError& error) {
  return Error(RpcErrorKind(error.code),
               "rpc error " + std::to_string(error.code) + ": " + error.message);
}

struct RpcConnection::Outcome {
  enum class Kind { kResult, kRpcError, kClosed, kWriteError, kTimeout, kCancelled };
  Kind kind = Kind::kClosed;
  // Moved, never assigned: assigning a value across storages copies the whole tree.
  std::optional<boost::json::value> result;
  std::optional<SharedText> result_text;  // instead of `result`: see ParseBody
  RpcError error;
  Error write_error;

  static Outcome Of(Kind kind) {
    Outcome o;
    o.kind = kind;
    return o;
  }
};

struct RpcConnection::Pending {
  OneShot<Outcome> done;
};

// Ends a call that has waited too long. Runs as a plain completion handler: it must
// not throw.
struct RpcConnection::CallTimer {
  std::shared_ptr<Pending> call;

  void operator()(const boost::system::error_code& ec) const noexcept {
    if (ec) return;  // the call ended first
    try {
      call->done.Complete(Outcome::Of(Outcome::Kind::kTimeout));
    } catch (const std::exception&) {
      // Only allocation can fail here; the call then waits for its answer or the end.
    }
  }
};

struct RpcConnection::OutFrame {
  std::string bytes;
  // A call: its pending entry and id. Anything else: the sender's one-shot.
  std::shared_ptr<Pending> call;
  std::uint64_t call_id = 0;
  std::shared_ptr<OneShot<Error>> sent;
};

awaitable<void> ReadLoop(std::shared_ptr<RpcConnection> self);
awaitable<void> WriteLoop(std::shared_ptr<RpcConnection> self);

namespace {

// The strand a connection's socket is moved onto: the socket's own executor when it
// is a strand already (a TLS handshake ran on it), else a new one.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return executor;
  }
  return asio::make_strand(executor);
}

}  // namespace

RpcConnection::RpcConnection(Socket socket, SslPtr tls, std::shared_ptr<RequestHandler> handler,
                             std::optional<asio::ip::tcp::endpoint> remote, Options options)
    : socket_(ConnectionStrand(socket.get_executor())),
      tls_(std::move(tls)),
      handler_(std::move(handler)),
      options_(options) {
  boost::system::error_code ec;
  if (!remote) {
    auto asked = socket.remote_endpoint(ec);
    if (!ec) remote = asked;
  }
  remote_ = remote ? EndpointText(*remote) : std::string("unknown address");
  if (!socket.is_open()) return;
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? asio::ip::tcp::v6() : local.protocol();
  // The descriptor keeps its number: a TLS session bound to it stays bound.
  auto fd = socket.release(ec);
  if (!ec) socket_.assign(protocol, fd, ec);
  // TLS reads and writes the descriptor itself and must never wait in the kernel.
  if (tls_) socket_.non_blocking(true, ec);
}

RpcConnection::~RpcConnection() = default;

std::shared_ptr<RpcConnection> RpcConnection::Create(Socket socket,
                                                     std::shared_ptr<RequestHandler> handler,
                                                     std::optional<asio::ip::tcp::endpoint> remote,
                                                     Options options) {
  std::shared_ptr<RpcConnection> conn(new RpcConnection(
      std::move(socket), nullptr, std::move(handler), std::move(remote), options));
  asio::co_spawn(conn->socket_.get_executor(), ReadLoop(conn), asio::detached);
  return conn;
}

std::shared_ptr<RpcConnection> RpcConnection::Create(Socket socket, SslPtr tls,
                                                     std::shared_ptr<RequestHandler> handler,
                                                     std::optional<asio::ip::tcp::endpoint> remote,
                                                     Options options) {
  std::shared_ptr<RpcConnection> conn(new RpcConnection(
      std::move(socket), std::move(tls), std::move(handler), std::move(remote), options));
  asio::co_spawn(conn->socket_.get_executor(), ReadLoop(conn), asio::detached);
  return conn;
}

bool RpcConnection::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

awaitable<void> RpcConnection::WaitDisconnect() { co_await disconnected_.Wait(); }

void RpcConnection::Close() {
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return;
    closing_ = true;
  }
  // Socket operations belong on the strand. Shutting the socket down makes
  // the read in progress, or the next one when the read loop is busy in a
  // handler right now, return at once, and the read loop ends the connection.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    self->socket_.cancel(ec);
  });
}

void RpcConnection::Enqueue(OutFrame frame) {
  queue_.push_back(std::move(frame));
  if (!writing_) {
    writing_ = true;
    // co_spawn would dispatch: on an idle strand the write loop could start right here,
    // under the state lock it takes first. Posting starts it after this caller lets go.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      asio::co_spawn(self->socket_.get_executor(), WriteLoop(self), asio::detached);
    });
  }
}

namespace {

// The tree of a call's result. Running out of memory is an error of the call.
Error TakeTree(RpcConnection::Answer answer, boost::json::value& out) {
  try {
    if (answer.text) {
      auto tree = ParseResultText(answer.text->text);
      if (tree.err) return std::move(tree.err).WithKind(ErrorKind::kProtocol);
      out = std::move(tree.value);
    } else {
      out = answer.tree ? std::move(*answer.tree) : boost::json::value();
    }
    return Error();
  } catch (const std::exception& e) {
    return Error(ErrorKind::kProtocol, std::string("cannot decode result: ") + e.what());
  }
}

}  // namespace

awaitable<Error> RpcConnection::CallRaw(std::string method, std::optional<std::string> params,
                                        boost::json::value* result) {
  Answer answer;
  Error err = co_await CallAnswer(std::move(method), std::move(params), result ? &answer : nullptr);
  if (err || !result) co_return err;
  co_return TakeTree(std::move(answer), *result);
}

awaitable<Error> RpcConnection::CallAnswer(std::string method, std::optional<std::string> params,
                                           Answer* result) {
  // A caller that is gone already sends nothing.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return CallCancelledError();
  auto pending = std::make_shared<Pending>();
  std::uint64_t id = 0;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    if (!ended) {
      id = seq_++;
      pending_.emplace(id, pending);
      OutFrame frame;
      frame.bytes = EncodeFrame(EncodeCall(id, method, params));
      frame.call = pending;
      frame.call_id = id;
      Enqueue(std::move(frame));
    }
  }
  if (ended) co_return ConnectionClosedError();

  // The timer only completes the call; it is touched by this coroutine alone.
  std::optional<asio::steady_timer> timer;
  if (options_.call_timeout.count() > 0) {
    auto executor = co_await asio::this_coro::executor;
    timer.emplace(executor, options_.call_timeout);
    timer->async_wait(CallTimer{pending});
  }
  Outcome outcome = co_await pending->done.Wait(Outcome::Of(Outcome::Kind::kCancelled));
  if (timer) timer->cancel();
  switch (outcome.kind) {
    case Outcome::Kind::kResult:
      if (result) {
        if (outcome.result) result->tree.emplace(std::move(*outcome.result));
        result->text = std::move(outcome.result_text);
      }
      co_return Error();
    case Outcome::Kind::kRpcError:
      co_return RpcCallError(outcome.error);
    case Outcome::Kind::kWriteError:
      co_return outcome.write_error;
    case Outcome::Kind::kTimeout:
      Forget(id, pending);
      co_return CallTimeoutError();
    case Outcome::Kind::kCancelled:
      Forget(id, pending);
      co_return CallCancelledError();
    case Outcome::Kind::kClosed:
      break;
  }
  co_return ConnectionClosedError();
}

void RpcConnection::Forget(std::uint64_t id, const std::shared_ptr<Pending>& call) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second == call) pending_.erase(it);
  // A call still queued does not go out at all.
  for (auto q = queue_.begin(); q != queue_.end(); ++q) {
    if (q->call == call) {
      queue_.erase(q);
      break;
    }
  }
}

awaitable<Error> RpcConnection::Send(std::string frame) {
  auto sent = std::make_shared<OneShot<Error>>();
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    if (!ended) {
      OutFrame out;
      out.bytes = std::move(frame);
      out.sent = sent;
      Enqueue(std::move(out));
    }
  }
  if (ended) co_return ConnectionClosedError();
  co_return co_await sent->Wait();
}

awaitable<Error> RpcConnection::Notify(std::string method, std::optional<std::string> params) {
  co_return co_await Send(EncodeFrame(EncodeNotification(method, params)));
}

awaitable<Error> RpcConnection::Reply(RpcId id, std::string result) {
  co_return co_await Send(EncodeFrame(EncodeSuccess(id, result)));
}

awaitable<Error> RpcConnection::ReplyWithError(RpcId id, RpcError error) {
  co_return co_await Send(EncodeFrame(EncodeErrorResponse(id, error)));
}

awaitable<Error> RpcConnection::WriteRaw(std::string bytes) {
  co_return co_await Send(std::move(bytes));
}

// Drains the write queue in batches, one gathered write each, until it is
// empty. Runs on the connection's strand; at most one at a time.
awaitable<void> WriteLoop(std::shared_ptr<RpcConnection> self) {
  using OutFrame = RpcConnection::OutFrame;
  using Outcome = RpcConnection::Outcome;
  std::vector<OutFrame> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    bool ended;
    {
      std::lock_guard lock(self->mu_);
      if (self->queue_.empty()) {
        self->writing_ = false;
        co_return;
      }
      std::size_t bytes = 0;
      while (!self->queue_.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
        bytes += self->queue_.front().bytes.size();
        batch.push_back(std::move(self->queue_.front()));
        self->queue_.pop_front();
      }
      ended = self->ended_;
    }

    boost::system::error_code ec;
    std::size_t written = 0;
    if (!ended) {
      buffers.clear();
      for (const OutFrame& f : batch) buffers.emplace_back(asio::buffer(f.bytes));
      // Most batches fit the socket's send buffer: write at once, and go through the
      // reactor (a round trip through the scheduler) only for what does not fit.
      if (self->tls_) {
        auto [wec, n] = co_await TlsWrite(self->socket_, self->tls_.get(), buffers);
        ec = wec;
        written = n;
      } else {
        written = WriteNow(self->socket_, buffers, ec);
        if (!ec && !buffers.empty()) {
          auto [wec, n] = co_await asio::async_write(self->socket_, buffers, kTuple);
          ec = wec;
          written += n;
        }
      }
    }
    // Frames the socket took whole went out, even when a later one of the batch
    // failed: their calls wait for an answer and their senders hear of no error.
    std::size_t sent_frames = 0;
    while (sent_frames < batch.size() && written >= batch[sent_frames].bytes.size()) {
      written -= batch[sent_frames].bytes.size();
      ++sent_frames;
    }

    bool now_ended;
    {
      std::lock_guard lock(self->mu_);
      now_ended = self->ended_;
      // Calls that did not go out leave the pending table.
      for (std::size_t i = sent_frames; i < batch.size(); ++i) {
        const OutFrame& f = batch[i];
        if (!f.call) continue;
        auto it = self->pending_.find(f.call_id);
        if (it != self->pending_.end() && it->second == f.call) self->pending_.erase(it);
      }
    }
    Error failure;
    if (ended || (ec && now_ended)) {
      failure = ConnectionClosedError();
    } else if (ec) {
      failure = Error(ErrorKind::kUnavailable, "write: " + ec.message());
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      OutFrame& f = batch[i];
      if (i < sent_frames) {
        if (!f.call) f.sent->Complete(Error());
        continue;
      }
      if (f.call) {
        if (!failure) continue;
        Outcome o;
        if (IsConnectionClosed(failure)) {
          o.kind = Outcome::Kind::kClosed;
        } else {
          o.kind = Outcome::Kind::kWriteError;
          o.write_error = failure;
        }
        f.call->done.Complete(std::move(o));
      } else {
        f.sent->Complete(failure);
      }
    }
    batch.clear();
  }
}

void RpcConnection::HandleResponse(RpcResponse resp) {
  std::shared_ptr<Pending> call;
  {
    std::lock_guard lock(mu_);
    if (!resp.id.is_string) {
      auto it = pending_.find(resp.id.num);
      if (it != pending_.end()) {
        call = std::move(it->second);
        pending_.erase(it);
      }
    }
  }
  if (!call) {
    Ignored(resp.id);
    return;
  }
  Outcome o;
  if (resp.error) {
    o.kind = Outcome::Kind::kRpcError;
    o.error = std::move(*resp.error);
  } else {
    o.kind = Outcome::Kind::kResult;
    if (resp.result) o.result.emplace(std::move(*resp.result));
    o.result_text = std::move(resp.result_text);
  }
  // A call that timed out or was abandoned a moment ago is complete already: its
  // answer is dropped here.
  call->done.Complete(std::move(o));
}

void RpcConnection::Ignored(const ResponseId& id) {
  StderrLine("rpc: ignoring response " + Clipped(id.ToJson()) + " from " + remote_ +
             ": no request corresponds to it");
}

void RpcConnection::End(const Failure& why) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Every step is taken even when one runs out of memory: a waiter that cannot be
  // resumed now is left to its time limit, a line that cannot be written is dropped.
  for (auto& [id, call] : pending_) {
    try {
      call->done.Complete(Outcome::Of(Outcome::Kind::kClosed));
    } catch (const std::exception&) {
    }
  }
  pending_.clear();
  if (why.Reported()) {
    try {
      StderrLine("rpc: protocol error, closing connection with " + remote_ + ": " + why.text);
    } catch (const std::exception&) {
    }
  }
  disconnected_.Fire();
  ended_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Reads, classifies and dispatches messages until the first failure, then
// ends the connection. Runs on the connection's strand.
awaitable<void> ReadLoop(std::shared_ptr<RpcConnection> self) {
  FrameReader reader;
  reader.SetMaxLength(self->options_.max_frame_bytes);
  Failure why{FailureKind::kEndOfStream, "EOF"};
  try {
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      bool direct = reader.InBody() && reader.BodyRemaining() >= sizeof self->read_buf_;
      asio::mutable_buffer into = asio::buffer(self->read_buf_);
      if (direct) {
        // A large body is read straight into its buffer.
        std::span<char> space = reader.BodySpace();
        into = asio::buffer(space.data(), space.size());
      }
      if (self->tls_) {
        std::tie(ec, n) = co_await TlsReadSome(self->socket_, self->tls_.get(), into);
      } else {
        std::tie(ec, n) = co_await self->socket_.async_read_some(into, kTuple);
      }
      if (ec) {
        bool closing;
        {
          std::lock_guard lock(self->mu_);
          closing = self->closing_;
        }
        // Over TLS, a peer that closes without a close_notify has ended the stream too.
        const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        if (eof || closing) {
          why = {FailureKind::kEndOfStream, eof ? "EOF" : "closed"};
        } else {
          why = {FailureKind::kSocket, "read: " + ec.message()};
        }
        break;
      }

      std::string_view input;
      bool frame_ready = false;
      if (direct) {
        frame_ready = reader.CommitBody(n) == FrameReader::Status::kFrame;
      } else {
        input = std::string_view(self->read_buf_, n);
      }
      bool stop = false;
      while (!stop && (frame_ready || !input.empty())) {
        if (!frame_ready) {
          std::size_t used = 0;
          FrameReader::Status s = reader.Feed(input, &used);
          input.remove_prefix(used);
          if (s == FrameReader::Status::kBadFrame) {
            why = {FailureKind::kBadFrame, reader.ErrorText()};
            stop = true;
            break;
          }
          if (s != FrameReader::Status::kFrame) break;
        }
        frame_ready = false;

        // Answers keep their result as text, in the frame's own buffer: typed calls
        // decode it straight into their records, without a copy or a tree.
        Message msg = ParseBody(reader.TakeBody());
        if (auto* failure = std::get_if<Failure>(&msg)) {
          why = std::move(*failure);
          stop = true;
        } else if (auto* req = std::get_if<RpcRequest>(&msg)) {
          if (self->handler_) {
            try {
              co_await self->handler_->Handle(*self, *req);
            } catch (const std::exception& e) {
              StderrLine("rpc: request handler for " + Clipped(req->method) +
                         " failed: " + e.what());
            }
          }
        } else {
          self->HandleResponse(std::move(std::get<RpcResponse>(msg)));
        }
      }
      if (stop) break;
    }
  } catch (const std::exception& e) {
    why.kind = FailureKind::kProtocol;
    try {
      why.text = std::string("read loop failed: ") + e.what();
    } catch (const std::exception&) {
      why.text.clear();
    }
  }
  self->End(why);
}

}  // namespace morla::rpc
