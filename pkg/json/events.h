#pragma once

// A base for handlers of boost::json::basic_parser that turns its events into
// whole values: the pieces of a key or string (split where escapes were) are
// joined, and a number's pieces are joined into the text it was written as. The
// handler (the derived class, CRTP) implements only what it does with each value:
//
//   bool OnObjectBegin(error_code&);
//   bool OnObjectEnd(std::size_t members, error_code&);
//   bool OnArrayBegin(error_code&);
//   bool OnArrayEnd(std::size_t elements, error_code&);
//   bool OnKey(std::string_view key, error_code&);
//   bool OnString(std::string_view text, error_code&);
//   bool OnInt64(std::int64_t v, std::string_view literal, error_code&);
//   bool OnUint64(std::uint64_t v, std::string_view literal, error_code&);
//   bool OnDouble(std::string_view literal, error_code&);  // ParseDouble converts it
//   bool OnBool(bool v, error_code&);
//   bool OnNull(error_code&);
//
// The views passed are valid during the call only. A key or string that came in
// one piece is passed as the parser's own view: with the whole text given to the
// parser at once, that is a view into the text when the string has no escapes.
// Returning false (with `ec` set) stops the parser, as with basic_parser itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/string_view.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/json/tree.h"

namespace morla::json {

template <class Handler>
class EventHandler {
 public:
  using error_code = boost::system::error_code;

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return Self().OnObjectBegin(ec); }
  bool on_object_end(std::size_t n, error_code& ec) { return Self().OnObjectEnd(n, ec); }
  bool on_array_begin(error_code& ec) { return Self().OnArrayBegin(ec); }
  bool on_array_end(std::size_t n, error_code& ec) { return Self().OnArrayEnd(n, ec); }

  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    const bool ok = Self().OnKey(Whole(text_, s), ec);
    text_.clear();
    return ok;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    const bool ok = Self().OnString(Whole(text_, s), ec);
    text_.clear();
    return ok;
  }

  bool on_number_part(boost::json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, error_code& ec) {
    const bool ok = Self().OnInt64(v, Whole(number_, s), ec);
    number_.clear();
    return ok;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, error_code& ec) {
    const bool ok = Self().OnUint64(v, Whole(number_, s), ec);
    number_.clear();
    return ok;
  }
  bool on_double(double, boost::json::string_view s, error_code& ec) {
    const bool ok = Self().OnDouble(Whole(number_, s), ec);
    number_.clear();
    return ok;
  }

  bool on_bool(bool v, error_code& ec) { return Self().OnBool(v, ec); }
  bool on_null(error_code& ec) { return Self().OnNull(ec); }

 protected:
  // Drops pieces left over by a parse that stopped inside a value.
  void ClearPieces() {
    text_.clear();
    number_.clear();
  }

  // `s` passed through `repair` (s itself when there is none); the result is
  // valid until the next call.
  std::string_view Repaired(std::string_view s, StringRepair repair) {
    if (repair == nullptr) return s;
    repaired_.clear();
    repair(repaired_, s);
    return repaired_;
  }

 private:
  Handler& Self() { return static_cast<Handler&>(*this); }

  // The whole text: its last piece, after any pieces before it.
  static std::string_view Whole(std::string& pieces, boost::json::string_view last) {
    if (pieces.empty()) return {last.data(), last.size()};
    pieces.append(last.data(), last.size());
    return pieces;
  }

  std::string text_;    // pieces of the key or string being read
  std::string number_;  // pieces of the number being read
  std::string repaired_;
};

}  // namespace morla::json
