#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace morla::test {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0 and released.
// Another process may take it in between; tests that cannot tolerate that should
// retry with a new port.
int FreePort();

// Polls until a TCP connection to host:port succeeds; false when `timeout` passes first.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                 const std::string& host = "127.0.0.1");

// Whether process `pid` holds a socket listening on TCP `port` (IPv4 or IPv6). A port
// that answers may belong to another test's server that took it first.
bool ProcessListensOn(pid_t pid, int port);

}  // namespace morla::test
