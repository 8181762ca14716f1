#include "tests/agent/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morla::test {
namespace {

bool ToSockaddr(const std::string& ip, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string Text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace

RawPeer::~RawPeer() { Close(); }

RawPeer::RawPeer(RawPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      local_(std::move(other.local_)) {}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    local_ = std::move(other.local_);
  }
  return *this;
}

Error RawPeer::Connect(const std::string& source_ip, const std::string& server_ip, int port) {
  Close();
  sockaddr_storage src, dst;
  socklen_t src_len, dst_len;
  if (!ToSockaddr(source_ip, 0, &src, &src_len) || !ToSockaddr(server_ip, port, &dst, &dst_len)) {
    return Error("bad address");
  }
  fd_ = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), src_len) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), dst_len) != 0) {
    Error err(std::string("connect: ") + std::strerror(errno));
    Close();
    return err;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  local_ = Text(local);
  return {};
}

Error RawPeer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool RawPeer::Fill(std::chrono::steady_clock::time_point deadline, bool* closed) {
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *closed = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

Result<std::string> RawPeer::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < n) {
    bool closed;
    if (!Fill(deadline, &closed)) {
      return {{}, Error(closed ? "connection closed" : "timeout waiting for bytes")};
    }
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return {std::move(out), {}};
}

Result<std::string> RawPeer::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      constexpr std::string_view kPrefix = "Content-Length: ";
      if (pending_.compare(0, kPrefix.size(), kPrefix) != 0) {
        return {{}, Error("unexpected header: " + pending_.substr(0, head_end))};
      }
      std::size_t len = std::stoul(pending_.substr(kPrefix.size(), head_end - kPrefix.size()));
      std::size_t start = head_end + 4;
      if (pending_.size() >= start + len) {
        std::string body = pending_.substr(start, len);
        pending_.erase(0, start + len);
        return {std::move(body), {}};
      }
    }
    bool closed;
    if (!Fill(deadline, &closed)) {
      return {{}, Error(closed ? "connection closed" : "timeout waiting for a frame")};
    }
  }
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout, std::string* data) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool closed;
    bool got = Fill(deadline, &closed);
    if (closed) {
      if (data) *data += pending_;
      pending_.clear();
      return true;
    }
    if (!got) return false;
  }
}

bool RawPeer::Quiet(std::chrono::milliseconds quiet) {
  bool closed;
  bool got = Fill(std::chrono::steady_clock::now() + quiet, &closed);
  return !got && !closed;
}

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

}  // namespace morla::test
