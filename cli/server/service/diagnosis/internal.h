#pragma once

// Pieces of the diagnosis service that only the service itself (and its tests)
// use.

#include <functional>
#include <string>
#include <string_view>

#include "cli/server/service/diagnosis/index.h"
#include "cli/server/service/diagnosis/path.h"
#include "pkg/errors/error.h"

namespace morla::diagnosis {

// The workflow log directory. Default: the configuration's workflowLogDir as
// written (possibly relative, possibly empty), or "configuration not
// initialized" when no configuration has been loaded.
extern std::function<Result<std::string>()> getWorkflowLogDir;

// The process-wide index, workflow id to entry.
DiagnosisIndex& uuidDiagnosisMap();

// Indexes every log file of the directory in name order (byte order), so that
// of several files with one workflow id the last name holds the entry.
Error scanDiagnosisFiles();
// Re-reads the header of the file at `path` and stores its entry.
void updateCache(const std::string& path);
// Removes the first entry found whose file has the last element of `path` as name.
void removeFromCache(const std::string& path);

}  // namespace morla::diagnosis
