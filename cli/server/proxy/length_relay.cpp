#include "cli/server/proxy/length_relay.h"
#include "cli/server/proxy/tls_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morla::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bodies at least this long left to read after the head go through a pipe.
constexpr std::uint64_t kSpliceThreshold = 256 * 1024;
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// The pipe's capacity is raised to this when the system allows it (the default
// is 64 KiB); it bounds what is held between the two sockets.
constexpr int kPipeCapacity = 1 << 20;

// The two ends of a non-blocking pipe, closed on destruction.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    int size = ::fcntl(write_, F_SETPIPE_SZ, kPipeCapacity);
    if (size < 0) size = ::fcntl(write_, F_GETPIPE_SZ);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return read_ >= 0 && capacity_ > 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  std::size_t capacity() const { return capacity_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t capacity_ = 0;
};

bool NonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

std::string ErrnoText(int err) { return std::system_category().message(err); }

std::string ReadErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "unexpected EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ec.message();
}

RelayResult ClientFailed(const boost::system::error_code& ec) {
  RelayResult result;
  result.client_failed = true;
  result.client_timed_out = ec == asio::error::timed_out;
  return result;
}

struct Progress {
  std::uint64_t remaining;  // body bytes still to take from the agent
  bool read_done = false;   // on_read_done has been called
};

void FinishRead(Progress& p, const std::function<void()>& on_read_done) {
  if (p.remaining == 0 && !p.read_done) {
    p.read_done = true;
    if (on_read_done) on_read_done();
  }
}

// Copies through this process's memory, piece by piece as the bytes arrive.
// `pending` (the head and early body bytes) goes out with the first piece.
template <class ClientStream>
asio::awaitable<RelayResult> CopyBody(TimedSocket& from, TimedStream<ClientStream>& to,
                                      std::string pending, Progress& p,
                                      const std::function<void()>& on_read_done) {
  RelayResult result;
  std::vector<char> buf(static_cast<std::size_t>(
      std::min<std::uint64_t>(kCopyBufferSize, std::max<std::uint64_t>(p.remaining, 1))));
  while (p.remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.remaining));
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), want), kTuple);
    p.remaining -= n;
    FinishRead(p, on_read_done);
    if (n > 0 || !pending.empty()) {
      std::array<asio::const_buffer, 2> parts = {asio::buffer(pending),
                                                 asio::buffer(buf.data(), n)};
      auto [wec, wn] = co_await asio::async_write(to, parts, kTuple);
      if (wec) co_return ClientFailed(wec);
      pending.clear();
    }
    if (ec) {
      result.read_error = ReadErrorText(ec);
      co_return result;
    }
  }
  if (!pending.empty()) {
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(pending), kTuple);
    if (wec) co_return ClientFailed(wec);
  }
  co_return result;
}

enum class SpliceStep { kMoved, kWouldBlock, kEnd, kFailed, kUnsupported };

struct SpliceOutcome {
  SpliceStep step;
  std::size_t moved = 0;
  int err = 0;
};

// splice(2) has no MSG_NOSIGNAL: writing into a socket whose peer has gone raises
// SIGPIPE, which would end the process. The signal is blocked on this thread for
// the call, and one it raised is taken off the thread's pending set again.
ssize_t SpliceWithoutSigpipe(int in, int out, std::size_t len) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ssize_t n = ::splice(in, nullptr, out, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

SpliceOutcome SpliceOnce(int in, int out, std::size_t len) {
  ssize_t n = SpliceWithoutSigpipe(in, out, len);
  if (n > 0) return {SpliceStep::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {SpliceStep::kEnd};
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {SpliceStep::kWouldBlock};
  if (err == EINVAL || err == ENOSYS) return {SpliceStep::kUnsupported, 0, err};
  return {SpliceStep::kFailed, 0, err};
}

// Moves the body from socket to pipe to socket inside the kernel. Returns
// nothing when splicing is not possible before any byte was moved; the caller
// then copies instead.
asio::awaitable<std::optional<RelayResult>> SpliceBody(TimedSocket& from_io, TimedSocket& to_io,
                                                       Progress& p,
                                                       const std::function<void()>& on_read_done) {
  tcp::socket& from = from_io.socket();
  tcp::socket& to = to_io.socket();
  Pipe pipe;
  if (!pipe.ok() || !NonBlocking(from.native_handle()) || !NonBlocking(to.native_handle())) {
    co_return std::nullopt;
  }
  RelayResult result;
  std::size_t in_pipe = 0;
  bool moved_any = false;
  while (p.remaining > 0 || in_pipe > 0) {
    bool progressed = false;
    if (p.remaining > 0 && result.read_error.empty() && in_pipe < pipe.capacity()) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(pipe.capacity() - in_pipe, p.remaining));
      SpliceOutcome in = SpliceOnce(from.native_handle(), pipe.write_end(), want);
      if (in.step == SpliceStep::kUnsupported && !moved_any) co_return std::nullopt;
      if (in.step == SpliceStep::kMoved) {
        in_pipe += in.moved;
        p.remaining -= in.moved;
        moved_any = progressed = true;
        FinishRead(p, on_read_done);
      } else if (in.step == SpliceStep::kEnd) {
        result.read_error = "unexpected EOF";
      } else if (in.step != SpliceStep::kWouldBlock) {
        result.read_error = ErrnoText(in.err);
      }
    }
    if (in_pipe > 0) {
      SpliceOutcome out = SpliceOnce(pipe.read_end(), to.native_handle(), in_pipe);
      if (out.step == SpliceStep::kMoved) {
        in_pipe -= out.moved;
        progressed = true;
      } else if (out.step != SpliceStep::kWouldBlock) {
        result.client_failed = true;
        co_return result;
      }
    }
    if (!result.read_error.empty() && in_pipe == 0) co_return result;
    if (progressed) continue;
    // Nothing moved: wait for the side that holds things up. With bytes in the
    // pipe that is the client; the agent is waited for only once it is empty.
    if (in_pipe > 0) {
      auto [ec] = co_await to_io.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return ClientFailed(ec);
    } else {
      auto [ec] = co_await from_io.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) {
        result.read_error = ReadErrorText(ec);
        co_return result;
      }
    }
  }
  co_return result;
}

}  // namespace

template <class ClientStream>
asio::awaitable<RelayResult> RelayBody(TimedSocket& from, boost::beast::flat_buffer& from_buffer,
                                       TimedStream<ClientStream>& to, std::string head,
                                       std::uint64_t length, bool flush_head,
                                       std::function<void()> on_read_done) {
  // Body bytes that came with the head are copied out first: once the last
  // byte is read the agent's connection (and its buffer) may go to someone else.
  std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(from_buffer.size(), length));
  head.append(static_cast<const char*>(from_buffer.data().data()), early);
  from_buffer.consume(early);
  Progress p{length - early};
  FinishRead(p, on_read_done);

  if (flush_head || p.remaining >= kSpliceThreshold) {
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(head), kTuple);
    if (wec) co_return ClientFailed(wec);
    head.clear();
  }
  if constexpr (std::is_same_v<ClientStream, tcp::socket>) {
    if (p.remaining >= kSpliceThreshold) {
      auto spliced = co_await SpliceBody(from, to, p, on_read_done);
      if (spliced) co_return std::move(*spliced);
    }
  }
  co_return co_await CopyBody(from, to, std::move(head), p, on_read_done);
}

template asio::awaitable<RelayResult> RelayBody(TimedSocket&, boost::beast::flat_buffer&,
                                                TimedSocket&, std::string, std::uint64_t, bool,
                                                std::function<void()>);
template asio::awaitable<RelayResult> RelayBody(TimedSocket&, boost::beast::flat_buffer&,
                                                TimedStream<TlsClientStream>&, std::string,
                                                std::uint64_t, bool, std::function<void()>);

}  // namespace morla::proxy
