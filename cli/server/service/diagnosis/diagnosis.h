#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cli/server/service/diagnosis/item.h"
#include "pkg/errors/error.h"
#include "pkg/json/record.h"

namespace morla::diagnosis {

// The indexed runs; absent (written as null) when there are none.
using DiagnosisList = std::optional<std::vector<DiagnosisItem>>;
// The records of one run's log, each already encoded as JSON (object members
// sorted by key); absent (written as null) when no line of the file is JSON.
using DiagnosisRecords = std::optional<std::vector<json::RawJson>>;

// Builds the index of the workflow log directory (configuration key
// workflowLogDir) and keeps it current. Starts the event task on `executor`,
// which must be run by the server's io_context for changes to reach the index,
// adds an inotify watch on the directory, then scans it, in that order, so
// that changes made during the scan are not missed. Call once, after the
// configuration is loaded. On an error the event task, and the watch when it
// was added, stay in place; the caller logs the error and goes on.
Error StartDiagnosisWatcher(const boost::asio::any_io_executor& executor);

// The two read operations, as replaceable function values: callers always
// call through them so that another source can be put in place of the index.
// Replace them only before the server starts serving. Both may be called from
// many threads at once.
extern std::function<Result<DiagnosisList>()> GetDiagnosisList;
extern std::function<Result<DiagnosisRecords>(const std::string& uuid)> GetDiagnosisDetail;

// Defaults: every entry of the index, in no defined order; never fails.
Result<DiagnosisList> GetDiagnosisListDefault();
// Default: reads the run's log file anew and re-encodes every line that is one
// JSON value, in file order. Errors: "diagnosis log not found" (no such run),
// "failed to open log file", "failed to read log file" (a read error, or a line
// of 64 KiB or more), or the error of the directory look-up.
Result<DiagnosisRecords> GetDiagnosisDetailDefault(const std::string& uuid);

}  // namespace morla::diagnosis
