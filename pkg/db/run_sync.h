#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morla::db {

// Runs a coroutine to its end on a private io_context of the calling thread and
// returns its value. For start-up steps and tools that run before (or outside)
// the server's io_context; never call it from an I/O thread.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace morla::db
