/*
 * Lets coroutines run blocking MySQL statements without holding up their own executor. Exec, Query
 * and First each describe the statement in a Job, await RunOnWorkers, then report the outcome to
 * the metrics and the console log before returning it. Open works differently: it blocks its
 * caller, tests the server over one connection, and creates the pool and worker threads only when
 * that succeeds.
 */
#include "pkg/db/database.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/db/connection.h"
#include "pkg/db/console_log.h"
#include "pkg/db/metrics.h"
#include "pkg/db/pool.h"

namespace morla::db {

namespace asio = boost::asio;

namespace {

constexpr int kDefaultWorkers = 100;

// The default is also a ceiling when max_open is not set: workers 500 with max_open 0 gives 100.
// With max_open 10, workers 50 gives 10 and workers 0 gives 10 as well.
int WorkerCount(const Options& o) {
  int limit = o.max_open > 0 ? o.max_open : kDefaultWorkers;
  return o.workers > 0 ? std::min(o.workers, limit) : limit;
}

// One statement handed to the worker threads. The pointers refer to the frame
// of the coroutine that awaits it, which stays suspended until it is done.
struct Job {
  detail::Pool* pool;
  const std::string* sql;
  const Args* args;
  // Null when no rows are wanted, as in Exec. Otherwise it is called from a worker thread, not
  // from the coroutine's executor.
  const RowFunc* on_row;
};

detail::Outcome RunJob(const Job& job) {
  try {
    return job.pool->Run(*job.sql, *job.args, job.on_row);
  } catch (const std::exception& e) {
    detail::Outcome out;
    out.err = Error(e.what());
    return out;
  }
}

// Runs a job on the worker threads and resumes the awaiting coroutine on its
// own executor with the outcome.
// The metrics count it waiting until a worker takes it.
asio::awaitable<detail::Outcome> RunOnWorkers(asio::thread_pool& workers, Job job,
                                              const Metrics* metrics) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::Outcome)>(
      [&workers, metrics](auto handler, Job job) {
        // Keeps the coroutine's executor from running out of work, and an io_context's run from
        // returning, while the statement is on another thread.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // Counted before posting, because a worker could otherwise take the job and end the wait
        // before it began.
        if (metrics) metrics->WaitBegins();
        asio::post(workers,
                   [handler = std::move(handler), work = std::move(work), job, metrics]() mutable {
                     if (metrics) metrics->WaitEnds();
                     detail::Outcome out = RunJob(job);
                     auto ex = work.get_executor();
                     // Calling the handler directly would resume the coroutine on the worker
                     // thread; posting it takes it back to its own executor.
                     asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
                       std::move(handler)(std::move(out));
                     });
                     // Released only once the handler is queued, so the executor has work at every
                     // moment in between.
                     work.reset();
                   });
      },
      asio::use_awaitable, job);
}

}  // namespace

struct Database::Impl {
  explicit Impl(const Options& o)
      : options(o), log(o.log_fd, o.slow_threshold), pool(o), workers(WorkerCount(o)) {}

  // Counts a statement that started at `start` and ended with `err`.
  void Record(std::chrono::steady_clock::time_point start, const Error& err) const {
    if (options.metrics) {
      // A missing record is an answer rather than a failure, so it is not reported as one.
      options.metrics->Statement(std::chrono::steady_clock::now() - start,
                                 err && !IsRecordNotFound(err));
    }
  }

  Options options;
  std::string version;
  ConsoleLog log;
  detail::Pool pool;
  // Declared last so that it is destroyed first, before the pool that its jobs use.
  asio::thread_pool workers;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits until queued and running jobs are done. The thread pool's own destructor would stop it and
// drop queued jobs, leaving their coroutines suspended.
Database::~Database() { impl_->workers.join(); }

Result<std::unique_ptr<Database>> Database::Open(const Options& options) {
  auto conn = detail::Connection::Open(options);
  if (conn.err) return {nullptr, conn.err};
  std::string version;
  // Capturing by reference works because Run returns before version goes out of scope.
  RowFunc read_version = [&version](const Row& row) {
    version = std::string(row.Text(0));
    return Error();
  };
  detail::Outcome out = conn.value->Run("SELECT VERSION()", {}, &read_version);
  if (out.err) return {nullptr, out.err};
  auto impl = std::make_unique<Impl>(options);
  impl->version = std::move(version);
  // The connection that passed the test goes into the pool instead of being closed.
  impl->pool.Adopt(std::move(conn.value));
  return {std::unique_ptr<Database>(new Database(std::move(impl))), {}};
}

const std::string& Database::ServerVersion() const { return impl_->version; }

const Options& Database::GetOptions() const { return impl_->options; }

PoolStats Database::Stats() const { return impl_->pool.Stats(); }

asio::awaitable<Result<ExecResult>> Database::Exec(std::string sql, Args args,
                                                   std::source_location where) {
  auto start = std::chrono::steady_clock::now();
  // sql and args are the coroutine's own copies, so these pointers stay valid across the
  // suspension even if the caller's values are gone.
  Job job{&impl_->pool, &sql, &args, nullptr};
  detail::Outcome out = co_await RunOnWorkers(impl_->workers, job, impl_->options.metrics);
  impl_->Record(start, out.err);
  impl_->log.Trace(where, std::chrono::steady_clock::now() - start, out.rows, sql, args, out.err);
  if (out.err) co_return Result<ExecResult>{{}, out.err};
  ExecResult r;
  r.rows_affected = static_cast<std::uint64_t>(out.rows);
  r.last_insert_id = out.insert_id;
  co_return Result<ExecResult>{r, {}};
}

asio::awaitable<Result<std::int64_t>> Database::Query(std::string sql, Args args, RowFunc on_row,
                                                      std::source_location where) {
  // Taken before the job is queued, so the logged duration includes the wait for a free worker.
  auto start = std::chrono::steady_clock::now();
  Job job{&impl_->pool, &sql, &args, &on_row};
  detail::Outcome out = co_await RunOnWorkers(impl_->workers, job, impl_->options.metrics);
  impl_->Record(start, out.err);
  impl_->log.Trace(where, std::chrono::steady_clock::now() - start, out.rows, sql, args, out.err);
  if (out.err) co_return Result<std::int64_t>{0, out.err};
  co_return Result<std::int64_t>{out.rows, {}};
}

asio::awaitable<Error> Database::First(std::string sql, Args args, RowFunc on_row,
                                       std::source_location where) {
  auto start = std::chrono::steady_clock::now();
  Job job{&impl_->pool, &sql, &args, &on_row};
  detail::Outcome out = co_await RunOnWorkers(impl_->workers, job, impl_->options.metrics);
  // Set before recording and logging, so an empty result gets an error entry with rows 0. The SQL
  // is passed on unchanged, so a limit to one row has to be in the statement itself.
  if (!out.err && out.rows == 0) out.err = RecordNotFoundError();
  impl_->Record(start, out.err);
  impl_->log.Trace(where, std::chrono::steady_clock::now() - start, out.rows, sql, args, out.err);
  co_return out.err;
}

}  // namespace morla::db
