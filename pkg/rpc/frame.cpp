#include "pkg/rpc/frame.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace morla::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
constexpr std::uint64_t kMaxLength = 4294967295u;
// A body buffer above this size is given back once its frame is done.
constexpr std::size_t kKeepCapacity = 64 * 1024;
// The first allocation for a body, and the least a direct read is offered.
constexpr std::size_t kMinChunk = 4096;
// Characters of a bad length value quoted in the error text.
constexpr std::size_t kQuoteLimit = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void AppendFrame(std::string& out, std::string_view body) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
  (void)ec;
  out.reserve(out.size() + kLengthPrefix.size() + static_cast<std::size_t>(end - digits) + 4 +
              body.size());
  out.append(kLengthPrefix);
  out.append(digits, end);
  out.append("\r\n\r\n");
  out.append(body);
}

std::string EncodeFrame(std::string_view body) {
  std::string out;
  AppendFrame(out, body);
  return out;
}

FrameReader::Status FrameReader::Bad(std::string text) {
  state_ = State::kBad;
  error_ = std::move(text);
  return Status::kBadFrame;
}

FrameReader::Status FrameReader::Feed(std::string_view in, std::size_t* used) {
  *used = 0;
  if (state_ == State::kBad) return Status::kBadFrame;
  if (state_ == State::kDone) {
    // The previous frame was handed out; start the next one.
    state_ = State::kLine;
    have_length_ = false;
    length_ = 0;
    size_ = 0;
    if (cap_ > kKeepCapacity) {
      data_.reset();
      cap_ = 0;
    }
  }
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::kBody) {
      std::size_t n = std::min<std::size_t>(in.size() - i, length_ - size_);
      Grow(size_ + n);
      std::memcpy(data_.get() + size_, in.data() + i, n);
      size_ += n;
      i += n;
      if (size_ == length_) {
        state_ = State::kDone;
        *used = i;
        return Status::kFrame;
      }
      continue;
    }
    Status s = HeaderByte(in[i++]);
    if (s == Status::kBadFrame) {
      *used = i;
      return s;
    }
    if (state_ == State::kDone) {  // cannot happen: a body has at least one byte
      *used = i;
      return Status::kFrame;
    }
  }
  *used = i;
  return Status::kNeedMore;
}

FrameReader::Status FrameReader::HeaderByte(char c) {
  if (state_ == State::kLineLF) {
    if (c != '\n') return Bad("header line not ended by CR LF");
    if (line_len_ == 0) {
      // An empty line closes the header block.
      if (!have_length_ || length_ == 0) return Bad("no Content-Length header found");
      if (max_length_ != 0 && length_ > max_length_) {
        return Bad("frame of " + std::to_string(length_) + " bytes exceeds the limit of " +
                   std::to_string(max_length_) + " bytes");
      }
      StartBody();
      return Status::kNeedMore;
    }
    EndLine();
    return state_ == State::kBad ? Status::kBadFrame : Status::kNeedMore;
  }
  // State::kLine
  if (c == '\r') {
    state_ = State::kLineLF;
    return Status::kNeedMore;
  }
  if (line_len_ < kLengthPrefix.size()) {
    if (prefix_ok_ && c != kLengthPrefix[line_len_]) prefix_ok_ = false;
    ++line_len_;
    return Status::kNeedMore;
  }
  ++line_len_;
  if (!prefix_ok_) return Status::kNeedMore;  // a line that is skipped
  if (value_text_.size() < kQuoteLimit) value_text_.push_back(c);
  switch (number_) {
    case Number::kLead:
    case Number::kDigits:
      if (c >= '0' && c <= '9') {
        number_ = Number::kDigits;
        value_ = value_ * 10 + static_cast<std::uint64_t>(c - '0');
        if (value_ > kMaxLength) number_ = Number::kInvalid;
      } else if (IsSpace(c)) {
        if (number_ == Number::kDigits) number_ = Number::kTrail;
      } else {
        number_ = Number::kInvalid;
      }
      break;
    case Number::kTrail:
      if (!IsSpace(c)) number_ = Number::kInvalid;
      break;
    case Number::kInvalid:
      break;
  }
  return Status::kNeedMore;
}

void FrameReader::EndLine() {
  // Called for a non-empty line after its CR LF.
  bool length_line = prefix_ok_ && line_len_ >= kLengthPrefix.size();
  if (length_line) {
    if (number_ == Number::kDigits || number_ == Number::kTrail) {
      have_length_ = true;
      length_ = value_;
    } else {
      std::string quoted = value_text_;
      if (line_len_ - kLengthPrefix.size() > value_text_.size()) quoted += "...";
      Bad("invalid Content-Length header value: \"" + quoted + "\"");
      return;
    }
  }
  state_ = State::kLine;
  line_len_ = 0;
  prefix_ok_ = true;
  number_ = Number::kLead;
  value_ = 0;
  value_text_.clear();
}

void FrameReader::StartBody() {
  state_ = State::kBody;
  size_ = 0;
  line_len_ = 0;
  prefix_ok_ = true;
  number_ = Number::kLead;
  value_ = 0;
  value_text_.clear();
}

void FrameReader::Free::operator()(char* p) const { std::free(p); }

void FrameReader::Grow(std::size_t need) {
  if (need <= cap_) return;
  // Four times what has arrived, never beyond the announced length: room grows
  // only with the bytes that came, and a large body is moved a few times, not
  // once per doubling.
  std::size_t cap = std::max({need, cap_ * 4, kMinChunk});
  cap = std::min<std::size_t>(cap, length_);
  void* grown = std::realloc(data_.get(), cap);
  if (grown == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(static_cast<char*>(grown));
  cap_ = cap;
}

FrameBody FrameReader::TakeBody() {
  FrameBody body;
  if (state_ != State::kDone || !data_) return body;
  const std::size_t size = size_;
  size_ = 0;
  cap_ = 0;
  // Should the shared owner fail to be made, it frees the buffer itself.
  body.data = std::shared_ptr<char>(data_.release(), Free());
  body.size = size;
  return body;
}

std::span<char> FrameReader::BodySpace() {
  if (state_ != State::kBody) return {};
  std::size_t remaining = length_ - size_;
  std::size_t chunk = std::min(remaining, std::max(3 * size_, kMinChunk));
  Grow(size_ + chunk);
  return {data_.get() + size_, std::min(remaining, cap_ - size_)};
}

FrameReader::Status FrameReader::CommitBody(std::size_t n) {
  size_ += n;
  if (size_ == length_) {
    state_ = State::kDone;
    return Status::kFrame;
  }
  return Status::kNeedMore;
}

}  // namespace morla::rpc
