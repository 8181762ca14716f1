/*
 * Lends connections to statements and keeps the counts that Stats reports. Run takes an idle
 * connection or opens a new one, executes the statement without holding mu_, then hands the
 * connection back to be kept or closed. mu_ guards idle_ and stats_; Closed locks it itself, so it
 * must be called with mu_ free.
 */
#include "pkg/db/pool.h"

#include <algorithm>

#include "pkg/db/console_log.h"

namespace morla::db::detail {

Pool::~Pool() { idle_.clear(); }

// A max_lifetime of zero or less turns expiry off. Age runs from the opening, not from the last
// use.
bool Pool::Expired(const Connection& c) const {
  return options_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - c.Opened() >= options_.max_lifetime;
}

void Pool::Closed(int count) {
  std::lock_guard lock(mu_);
  stats_.open -= count;
  stats_.closed += static_cast<std::uint64_t>(count);
}

void Pool::Adopt(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  ++stats_.open;
  ++stats_.opened;
  stats_.peak_open = std::max(stats_.peak_open, stats_.open);
  idle_.push_back(std::move(c));
}

Result<std::unique_ptr<Connection>> Pool::Take() {
  while (true) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) {
        // Counted before connecting, so that the limit holds while we wait.
        ++stats_.open;
        stats_.peak_open = std::max(stats_.peak_open, stats_.open);
        break;
      }
      // Taking from the back reuses the latest returned connection first.
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    if (Expired(*c)) {
      c.reset();
      Closed(1);
      continue;
    }
    if (!c->IdleAlive()) {
      WriteClientFault(options_.fault_fd, std::source_location::current(),
                       "closing bad idle connection: " + c->LastFault());
      c.reset();
      Closed(1);
      continue;
    }
    return {std::move(c), {}};
  }
  // mu_ is free here, so a slow connect does not hold up other callers.
  auto opened = Connection::Open(options_);
  std::lock_guard lock(mu_);
  if (opened.err) {
    // A failed open gives back the place counted before connecting.
    --stats_.open;
  } else {
    ++stats_.opened;
  }
  return opened;
}

void Pool::Give(std::unique_ptr<Connection> c) {
  if (c->Broken()) {
    WriteClientFault(options_.fault_fd, std::source_location::current(), c->LastFault());
  } else if (!Expired(*c)) {
    std::lock_guard lock(mu_);
    // With max_idle 2 and two already idle, the connection falls through and is closed.
    if (static_cast<int>(idle_.size()) < options_.max_idle) {
      idle_.push_back(std::move(c));
      return;
    }
  }
  c.reset();
  Closed(1);
}

Outcome Pool::Run(const std::string& sql, const Args& args, const RowFunc* on_row) {
  auto taken = Take();
  if (taken.err) {
    Outcome out;
    out.err = taken.err;
    return out;
  }
  Outcome out = taken.value->Run(sql, args, on_row);
  Give(std::move(taken.value));
  return out;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s = stats_;
  // The idle count is taken from the list here; stats_ itself does not track it.
  s.idle = static_cast<int>(idle_.size());
  return s;
}

}  // namespace morla::db::detail
