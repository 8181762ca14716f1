#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace morla::proxy {

// Streaming decoder of a gzip body (one or more members, RFC 1952). Input is
// handed over with Feed(); Read() then yields the decompressed bytes piece by
// piece, so that neither side is ever held whole in memory.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Makes `size` bytes at `data` the pending input; they must stay valid until
  // Read() has returned 0 for them.
  void Feed(const void* data, std::size_t size);
  // Writes up to `cap` decompressed bytes to `out`. Returns 0 once the pending
  // input is used up; an error for input that is not valid gzip.
  Result<std::size_t> Read(void* out, std::size_t cap);
  // At the end of the input: an error unless it ended after a complete member
  // (an empty input is accepted).
  Error Finish() const;

 private:
  enum class State { kHeader, kBody, kTrailer, kDone };
  Error ParseHeader(bool* complete);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  State state_ = State::kHeader;
  const unsigned char* in_ = nullptr;
  std::size_t in_size_ = 0;
  std::string pending_;  // header or trailer bytes collected so far
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;
  bool any_member_ = false;
  bool output_pending_ = false;  // the inflater may hold output beyond the last read
};

}  // namespace morla::proxy
