/*
 * Turns a scan rule into a selector and runs the scanner with it, one scan at a time. ScanNow does
 * the work under the mutex on the calling thread; Scan sends the same call to the one-thread pool
 * and resumes the awaiting coroutine with the result. A scanner error is passed on in the Result,
 * with the process list left unset.
 */
#include "cli/agent/scan_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::agent {
namespace {

boost::asio::awaitable<Result<protocol::ScanResponse>> ScanOnPool(std::shared_ptr<ScanService> self,
                                                                  protocol::ScanRule rule) {
  co_return self->ScanNow(rule);
}

}  // namespace

ProcessSelector SelectorFromRule(const protocol::ScanRule& rule) {
  std::vector<NameRule> rules;
  rules.reserve(rule.Processes.size());
  for (const auto& r : rule.Processes) rules.push_back({r.ProcessName, r.ArgKeyword});
  return ProcessSelector(rule.PIDs, std::move(rules));
}

ScanService::ScanService(ScannerOptions options) : scanner_(std::move(options)) {}

ScanService::~ScanService() { pool_.join(); }

Result<protocol::ScanResponse> ScanService::ScanNow(const protocol::ScanRule& rule) {
  Result<protocol::ScanResponse> r;
  std::lock_guard lock(mu_);
  auto scanned = scanner_.Scan(SelectorFromRule(rule));
  if (scanned.err) {
    r.err = std::move(scanned.err);
    return r;
  }
  r.value.Processes = std::move(scanned.value);
  return r;
}

boost::asio::awaitable<Result<protocol::ScanResponse>> ScanService::Scan(
    std::shared_ptr<ScanService> self, protocol::ScanRule rule) {
  // Taken before self is moved into the coroutine below, since afterwards self is null.
  auto pool = self->pool_.get_executor();
  co_return co_await boost::asio::co_spawn(pool, ScanOnPool(std::move(self), std::move(rule)),
                                           boost::asio::use_awaitable);
}

}  // namespace morla::agent
