#pragma once

#include <cstdint>

namespace morla::proxy {

// The bytes a TCP socket has had acknowledged by its peer and has received, as
// the kernel counts them over the socket's life; false when it cannot tell.
bool ReadTcpByteCounts(int fd, std::uint64_t* sent, std::uint64_t* received);

}  // namespace morla::proxy
