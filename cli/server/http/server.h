#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/server/http/limits.h"
#include "cli/server/http/router.h"
#include "cli/server/webpage/webpage.h"
#include "pkg/config/config.h"
#include "pkg/errors/error.h"

namespace morla::http {

inline constexpr std::chrono::seconds kShutdownDeadline{300};

// Serves HTTP on Server.Host:Server.Port of the configuration with the route
// table of registerRouter and the embedded web tree, until StopServer. Returns
// no error when StopServer ended it, else the error (bind, permission, ...).
// Run it as a task of its own on the server's io_context.
boost::asio::awaitable<Error> RunServer();

// Drains and stops the running server: the listener is closed at once, idle
// connections are closed, requests in progress may finish until the deadline
// ("context deadline exceeded" after it). No-op without a running server.
boost::asio::awaitable<Error> StopServer(
    std::chrono::steady_clock::duration deadline = kShutdownDeadline);

// RunServer with a web tree and routes of the caller's choice (tests, tools).
using RouteInstaller = std::function<void(Router& engine, const webpage::FS& web)>;
boost::asio::awaitable<Error> RunServerWith(webpage::FS web, RouteInstaller install);
// The same with limits of the caller's choice instead of the configured ones.
boost::asio::awaitable<Error> RunServerWithLimits(webpage::FS web, RouteInstaller install,
                                                  Limits limits);

// The limits of the configuration's server section: seconds become durations,
// the automatic connection cap is resolved against the process's current
// open-files limit (AutoMaxConnections), 0 keeps meaning "none".
Limits LimitsFromConfig(const config::ServerConfig& server);

// The address the running server listens on; nullopt before it listens and after a stop.
std::optional<boost::asio::ip::tcp::endpoint> ServerAddress();

}  // namespace morla::http
