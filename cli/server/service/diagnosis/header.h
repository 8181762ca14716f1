#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/server/service/diagnosis/item.h"

namespace morla::diagnosis {

// Reads the header line of an open log file (the first line, read from the
// current offset of `fd`) and makes the index entry it describes. Nothing when
// the file is empty, cannot be read, its first line is longer than `max_line`
// bytes, or the line is not a JSON object whose "additional_info" object holds
// a string "workflow_id". Never throws: whatever the file holds, it either
// gives an entry or none.
std::optional<DiagnosisItem> ReadHeader(int fd, const std::string& filename, std::size_t max_line);

}  // namespace morla::diagnosis
