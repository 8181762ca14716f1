#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace morla {

// What sort of failure an error is: what a caller decides on (answer 404, give
// up quietly, try again later). The text says what happened, for people; the
// kind is never shown, so texts stay as they are whatever kind they carry.
enum class ErrorKind : std::uint8_t {
  kNone,          // no error
  kNotFound,      // what was asked for does not exist
  kDuplicate,     // a value that must be unique is taken
  kUnavailable,   // a server or peer cannot be reached or lost the link; may work later
  kProtocol,      // a peer sent what its protocol does not allow, or what cannot be decoded
  kTimeout,       // no answer within the time limit
  kClosed,        // the connection has ended
  kCancelled,     // the caller abandoned the operation
  kInvalidInput,  // the input is at fault, not the system
  kInternal,      // anything else: a fault of this program or its environment
};

// The kind's name in lower case with spaces ("not found"), for tests and debugging.
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kDuplicate:
      return "duplicate";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kInvalidInput:
      return "invalid input";
    case ErrorKind::kInternal:
      return "internal";
  }
  return "internal";
}

// An error value: empty (no error) or a text with its kind. Errors travel as
// values across modules; nothing is thrown across module boundaries. Callers
// decide by Kind(), never by the text.
class Error {
 public:
  Error() = default;
  // An error of kind internal.
  explicit Error(std::string text) : text_(std::move(text)), kind_(ErrorKind::kInternal) {}
  // An error of the given kind; kNone is taken as internal, as an error is made.
  Error(ErrorKind kind, std::string text)
      : text_(std::move(text)), kind_(kind == ErrorKind::kNone ? ErrorKind::kInternal : kind) {}

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  const std::string& Text() const { return text_; }
  // kNone exactly when there is no error.
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // The same error under another kind; no error stays no error.
  Error WithKind(ErrorKind kind) const& {
    Error out = *this;
    if (out) out.kind_ = kind == ErrorKind::kNone ? ErrorKind::kInternal : kind;
    return out;
  }
  Error WithKind(ErrorKind kind) && {
    if (*this) kind_ = kind == ErrorKind::kNone ? ErrorKind::kInternal : kind;
    return std::move(*this);
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
};

// A value together with an error; `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace morla
