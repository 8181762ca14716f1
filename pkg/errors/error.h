#pragma once

#include <string>
#include <utility>

namespace morla {

// An error value: empty (no error) or a text. Errors travel as values across
// modules; nothing is thrown across module boundaries.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// A value together with an error; `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace morla
