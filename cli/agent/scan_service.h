#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/agent/process_scanner.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/scan.h"

namespace morla::agent {

// The /proc scans of process.scan. Reading /proc blocks, so scans run on a
// thread of their own and the caller's coroutine waits without holding its
// thread; scans run one after the other.
class ScanService {
 public:
  explicit ScanService(ScannerOptions options);
  ~ScanService();

  // The processes the rule selects (see ProcessSelector): by pid, by command-line
  // rule, or every process when the rule is empty.
  static boost::asio::awaitable<Result<protocol::ScanResponse>> Scan(
      std::shared_ptr<ScanService> self, protocol::ScanRule rule);

  // The same, on the calling thread.
  Result<protocol::ScanResponse> ScanNow(const protocol::ScanRule& rule);

 private:
  std::mutex mu_;  // one scan at a time: the scanner reuses its buffers
  ProcessScanner scanner_;
  boost::asio::thread_pool pool_{1};
};

ProcessSelector SelectorFromRule(const protocol::ScanRule& rule);

}  // namespace morla::agent
