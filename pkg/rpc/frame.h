#pragma once

// Content-Length framing of the agent link.
//
// Writing: "Content-Length: N\r\n\r\n" followed by the N body bytes.
//
// Reading is strict and incremental: FrameReader is fed bytes as they arrive
// and never allocates ahead of them, so a peer that announces 4 GiB and sends
// nothing costs nothing. Rules:
//   - every header line ends with CR LF; a CR followed by anything else is a
//     bad frame;
//   - a line that begins with exactly "Content-Length: " gives the length,
//     which after trimming white space must be a decimal from 0 to 4294967295;
//     the last such line counts;
//   - every other header line is skipped, whatever it holds;
//   - an empty line ends the header block; a missing or zero length is a bad
//     frame;
//   - the next N bytes are the body; the following frame starts right after.
//
// A reader may be given a largest body length: a frame announcing more is a bad
// frame as soon as its header block ends, before any of its body is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace morla::rpc {

// A frame's body, handed over by the reader without a copy. The bytes are the
// peer's own and may be rewritten in place (see ParseBody).
struct FrameBody {
  std::shared_ptr<char> data;
  std::size_t size = 0;

  std::string_view View() const { return {data.get(), size}; }
};

// Appends one whole frame for `body` to `out`.
void AppendFrame(std::string& out, std::string_view body);
std::string EncodeFrame(std::string_view body);

class FrameReader {
 public:
  enum class Status { kNeedMore, kFrame, kBadFrame };

  // The largest body accepted; 0 (the default) accepts every 32-bit length.
  void SetMaxLength(std::uint64_t max) { max_length_ = max; }

  // Consumes bytes from `in` and stores how many in `*used`. Stops right after
  // a complete frame (kFrame, the body is then in Body() until the next call)
  // or at a bad frame (kBadFrame, see ErrorText(); the reader is then spent).
  Status Feed(std::string_view in, std::size_t* used);

  // While a body is being collected, the caller may read straight into it:
  // BodySpace() offers room for at most BodyRemaining() bytes (growing the
  // buffer in step with the bytes already received), CommitBody() takes the
  // bytes that were written there.
  bool InBody() const { return state_ == State::kBody; }
  std::size_t BodyRemaining() const { return length_ - size_; }
  std::span<char> BodySpace();
  Status CommitBody(std::size_t n);

  std::string_view Body() const { return {data_.get(), size_}; }
  // Hands the body of the frame just completed over to the caller; Body() is
  // empty afterwards and the next frame gets a buffer of its own.
  FrameBody TakeBody();
  const std::string& ErrorText() const { return error_; }

 private:
  enum class State { kLine, kLineLF, kBody, kDone, kBad };
  enum class Number { kLead, kDigits, kTrail, kInvalid };

  Status HeaderByte(char c);
  void EndLine();
  void StartBody();
  void Grow(std::size_t need);
  Status Bad(std::string text);

  State state_ = State::kLine;
  // Current header line.
  std::size_t line_len_ = 0;
  bool prefix_ok_ = true;  // the line still matches "Content-Length: " so far
  Number number_ = Number::kLead;
  std::uint64_t value_ = 0;
  std::string value_text_;  // start of the value, for the error text
  // Header block so far.
  bool have_length_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t max_length_ = 0;
  // Body. Grown with realloc, which moves a large block by remapping its pages
  // instead of holding the old and the new copy at once.
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::string error_;
};

}  // namespace morla::rpc
