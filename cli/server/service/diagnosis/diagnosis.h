#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

namespace morla::diagnosis {

// The indexed runs; absent (written as null) when there are none.
using DiagnosisList = std::optional<std::vector<DiagnosisItem>>;
// The records of one run's log, each already encoded as JSON (object members
// sorted by key); absent (written as null) when no line of the file is JSON.
using DiagnosisRecords = std::optional<std::vector<json::RawJson>>;

struct Options {
  // The longest line of a log file that is read, in bytes before its line feed
  // (the header line included); a longer line makes the file unreadable.
  // 0 keeps the first limit of 65,535 bytes.
  std::int64_t max_line_bytes = config::kDefaultMaxLineBytes;
  // How often a log directory that has gone is looked for again.
  std::chrono::milliseconds reappear_poll{1000};
};

// Builds the index of the workflow log directory (configuration key
// workflowLogDir) and keeps it current. Starts the event task on `executor`,
// which must be run by the server's io_context for changes to reach the index,
// adds an inotify watch on the directory, then scans it, in that order, so
// that changes made during the scan are not missed. When the directory goes
// away later, its runs leave the index and the event task waits for it to
// come back, then watches and scans it again. Call once, after the
// configuration is loaded; `options` hold from then on for every read of the
// package. On an error the event task, and the watch when it was added, stay
// in place; the caller logs the error and goes on.
Error StartDiagnosisWatcher(const boost::asio::any_io_executor& executor,
                            const Options& options = {});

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

// The read operations, as replaceable function values: callers always call
// through them so that another source can be put in place of the index.
// Replace them only before the server starts serving. All may be called from
// many threads at once.
extern std::function<Result<DiagnosisList>()> GetDiagnosisList;
extern std::function<Result<DiagnosisRecords>(const std::string& uuid)> GetDiagnosisDetail;
extern std::function<Result<std::unique_ptr<DetailReader>>(const std::string& uuid)>
    OpenDiagnosisDetail;

// Defaults: every workflow id of the index with the entry of the file that
// holds it, in no defined order; never fails.
Result<DiagnosisList> GetDiagnosisListDefault();
// Default: all records of the run, through OpenDiagnosisDetail. Errors as there
// and as DetailReader::Read.
Result<DiagnosisRecords> GetDiagnosisDetailDefault(const std::string& uuid);
// Default: opens the run's log file anew; its lines are re-encoded as they are
// read, and lines that are not one JSON value are left out. Errors: "diagnosis
// log not found" (no such run), "failed to open log file", or the error of the
// directory look-up.
Result<std::unique_ptr<DetailReader>> OpenDiagnosisDetailDefault(const std::string& uuid);

}  // namespace morla::diagnosis
