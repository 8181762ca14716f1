#pragma once

#include <string>
#include <string_view>

namespace morla::diagnosis {

// Whether a name (or path) is that of a log file: it ends in ".jsonl",
// compared case-sensitively, so ".jsonl" itself counts.
bool HasLogSuffix(std::string_view name);
// The last element of a path ("a/b.jsonl" gives "b.jsonl"); trailing slashes
// are ignored, "" gives ".", a path of slashes only gives "/".
std::string BaseName(std::string_view path);
// `dir` and `name` joined with one slash; `name` alone when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace morla::diagnosis
