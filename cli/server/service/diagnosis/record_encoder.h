#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace morla::diagnosis {

// Re-encodes one JSON text in the form the diagnosis answers use: compact,
// object members sorted by key (byte order) with a repeated key keeping its last
// value (keys compared as they read, invalid UTF-8 as U+FFFD), strings with the
// writer's escaping and invalid UTF-8 written as the character U+FFFD, as a
// parsed value holds it, integers that fit 64 bits exactly, other numbers as the
// nearest double in shortest form. The text must hold exactly one JSON value,
// surrounded by white space at most. Numbers beyond the double range make the
// text unreadable, as do nesting deeper than 10,000 levels.
//
// The encoder streams: no document tree is built. It keeps its buffers between
// calls, so one encoder should serve a whole file. Not safe for concurrent use.
class RecordEncoder {
 public:
  RecordEncoder();
  ~RecordEncoder();
  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  // The encoding of `text`, or nullptr when it is not one JSON value. The view
  // stays valid until the next call.
  const std::string* Encode(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morla::diagnosis
