#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cli/server/service/diagnosis/item.h"
#include "pkg/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/metrics/metrics.h"

namespace morla::diagnosis {

// The indexed runs; absent (written as null) when there are none.
using DiagnosisList = std::optional<std::vector<DiagnosisItem>>;
// The records of one run's log, each already encoded as JSON (object members
// sorted by key); absent (written as null) when no line of the file is JSON.
using DiagnosisRecords = std::optional<std::vector<json::RawJson>>;

struct Options {
  // The workflow log directory (configuration key workflowLogDir) as written:
  // possibly relative, possibly empty.
  std::string dir{};
  // The longest line of a log file that is read, in bytes before its line feed
  // (the header line included); a longer line makes the file unreadable.
  // 0 keeps the first limit of 65,535 bytes.
  std::int64_t max_line_bytes = config::kDefaultMaxLineBytes;
  // How often a log directory that has gone is looked for again.
  std::chrono::milliseconds reappear_poll{1000};
  // Counts the watcher's errors (each one also logged); none when null.
  metrics::Counter* watcher_errors = nullptr;
};

// Receives the records of a run's log in file order, each one JSON value
// encoded as the detail answer writes it.
class RecordSink {
 public:
  virtual void Record(std::string_view json) = 0;

 protected:
  ~RecordSink() = default;
};

// The records of one run's log, read a piece at a time so that a log of any
// size is never held in memory whole. Not safe for concurrent use; one reader
// serves one request.
class DetailReader {
 public:
  virtual ~DetailReader() = default;
  // Passes the next records to `sink` until they add up to at least `bytes`
  // bytes or the log ends. True when it stopped before the end of the log.
  // Error "failed to read log file": a read error, or a line over the limit.
  virtual Result<bool> Read(RecordSink& sink, std::size_t bytes) = 0;
  // Checks the rest of the log, up to where the file ends now, for lines over
  // the limit, and reads no further than that from then on. After it, Read
  // fails only when the file cannot be read (or is rewritten meanwhile), so an
  // answer that has begun can be finished. Error "failed to read log file".
  virtual Error Settle() = 0;
};

class DiagnosisIndex;

// The index of the workflow log directory and the reads of its runs. Safe for
// concurrent use: the reads may be called from many threads at once, also
// while the watcher changes the index.
class Service {
 public:
  explicit Service(Options options = {});
  // Stops the watcher.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Builds the index of the directory and keeps it current. Starts the event
  // task on a strand of `executor`, which must be run by the server's
  // io_context for changes to reach the index, adds an inotify watch on the
  // directory, then scans it, in that order, so that changes made during the
  // scan are not missed. When the directory goes away later, its runs leave
  // the index and the event task waits for it to come back, then watches and
  // scans it again. A directory missing at start is an error (of kind not
  // found), and the event task looks for it every `reappear_poll` until it is
  // there, then scans and watches it. Call once. On an error the event task,
  // and the watch when it was added, stay in place; the caller logs the error
  // and goes on.
  Error Start(const boost::asio::any_io_executor& executor);
  // Ends the event task: the watch is closed and the index stays as it is.
  // Safe to call more than once, and without Start.
  void Stop();

  // Every workflow id of the index with the entry of the file that holds it,
  // in no defined order; never fails.
  Result<DiagnosisList> List() const;
  // How many workflow ids the index holds.
  std::size_t IndexSize() const;
  // All records of the run, through OpenDetail. Errors as there and as
  // DetailReader::Read.
  Result<DiagnosisRecords> Detail(const std::string& uuid) const;
  // Opens the run's log file anew; its lines are re-encoded as they are read,
  // and lines that are not one JSON value are left out. Errors: "diagnosis log
  // not found" (no such run) or "failed to open log file".
  Result<std::unique_ptr<DetailReader>> OpenDetail(const std::string& uuid) const;

  // Indexes every log file of the directory in name order (byte order), so
  // that of several files with one workflow id the last name holds the entry.
  // Start does this; tests and tools may call it without a watcher.
  Error Scan();
  // The index itself, for tests and tools.
  DiagnosisIndex& Index();

  struct State;  // shared with the event task

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morla::diagnosis
