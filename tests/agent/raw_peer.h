#pragma once

// A bare blocking TCP peer for byte-exact tests of the agent port: it writes
// whatever bytes it is given and reads what comes back, with time limits.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::test {

class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer();
  RawPeer(RawPeer&& other) noexcept;
  RawPeer& operator=(RawPeer&& other) noexcept;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Connects from `source_ip` to `server_ip`:`port` (IPv4 or IPv6 literals).
  Error Connect(const std::string& source_ip, const std::string& server_ip, int port);

  Error Write(std::string_view bytes);
  // Reads exactly `n` bytes.
  Result<std::string> ReadBytes(std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one Content-Length frame and returns its body.
  Result<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server closes the connection within `timeout`. Bytes that
  // arrive first are appended to `*data` (when given).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::string* data = nullptr);
  // Whether nothing arrives (and the connection stays open) for `quiet`.
  bool Quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  void Close();

  // "127.0.0.2:41234" or "[::1]:41234".
  const std::string& LocalAddress() const { return local_; }

 private:
  // Reads at least one byte into pending_; false on timeout, end or error.
  bool Fill(std::chrono::steady_clock::time_point deadline, bool* closed);

  int fd_ = -1;
  std::string pending_;
  std::string local_;
};

}  // namespace morla::test
